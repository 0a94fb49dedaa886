"""An in-tree build backend that packs dflash_mlx/ into a pure-Python wheel, so the package manager can build this
repository without fetching a build tool."""
import base64
import hashlib
import os
import zipfile

ROOT = os.path.dirname(os.path.abspath(__file__))
DIST_INFO = "dflash_mlx-0.1.0.dist-info"
METADATA = "Metadata-Version: 2.1\nName: dflash-mlx\nVersion: 0.1.0\nRequires-Dist: mlx-lm==0.30.0\n"
WHEEL_NAME = "dflash_mlx-0.1.0-py3-none-any.whl"


def _record_hash(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    os.makedirs(os.path.join(metadata_directory, DIST_INFO), exist_ok=True)
    with open(os.path.join(metadata_directory, DIST_INFO, "METADATA"), "w") as out:
        out.write(METADATA)
    return DIST_INFO


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    files = {}
    package = os.path.join(ROOT, "dflash_mlx")
    for name in sorted(os.listdir(package)):
        if name.endswith(".py"):
            with open(os.path.join(package, name), "rb") as f:
                files["dflash_mlx/" + name] = f.read()
    files[DIST_INFO + "/METADATA"] = METADATA.encode()
    files[DIST_INFO + "/WHEEL"] = b"Wheel-Version: 1.0\nGenerator: zorvane-tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    record = "".join(f"{path},{_record_hash(data)},{len(data)}\n" for path, data in files.items())
    files[DIST_INFO + "/RECORD"] = (record + DIST_INFO + "/RECORD,,\n").encode()
    with zipfile.ZipFile(os.path.join(wheel_directory, WHEEL_NAME), "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in files.items():
            wheel.writestr(path, data)
    return WHEEL_NAME
