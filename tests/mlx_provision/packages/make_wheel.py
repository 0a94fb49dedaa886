"""Packs a directory tree into a pure-Python wheel for the MLX set-up tests' local package index.

Usage: make_wheel.py NAME VERSION TREE OUT_DIR; prints the wheel's file name.
"""
import base64
import hashlib
import os
import re
import sys
import zipfile


def record_hash(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def main():
    name, version, tree, out_dir = sys.argv[1:5]
    stem = re.sub(r"[-_.]+", "_", name).lower()
    dist_info = f"{stem}-{version}.dist-info"
    files = {}
    for root, _, names in os.walk(tree):
        for file_name in sorted(names):
            path = os.path.join(root, file_name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, tree).replace(os.sep, "/")] = f.read()
    files[f"{dist_info}/METADATA"] = f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n".encode()
    files[f"{dist_info}/WHEEL"] = b"Wheel-Version: 1.0\nGenerator: zorvane-tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    record = "".join(f"{path},{record_hash(data)},{len(data)}\n" for path, data in files.items())
    files[f"{dist_info}/RECORD"] = (record + f"{dist_info}/RECORD,,\n").encode()
    wheel_name = f"{stem}-{version}-py3-none-any.whl"
    with zipfile.ZipFile(os.path.join(out_dir, wheel_name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in files.items():
            wheel.writestr(path, data)
    print(wheel_name)


main()
