#!/usr/bin/env python3
"""scripts/check-tsan-reports on ThreadSanitizer's own reports: tests/fixtures/tsan_reports/ holds one of each kind
as clang 14's ThreadSanitizer writes it (the unlock from a run of the desktop shell's tests, the others from small
programs built in a checkout at /build/zorvane, with a helper of another tree at /build/other). Each case puts the
reports' checkout somewhere and reads the checker's status and its line of counts."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..'))
CHECKER = os.path.join(SOURCE, 'scripts', 'check-tsan-reports')
FIXTURES = os.path.join(SOURCE, 'tests', 'fixtures', 'tsan_reports')
FIXTURE_CHECKOUT = '/build/zorvane/'

# Where a case puts the checkout that the reports' frames name, against the checkout the checker is given.
THE_CHECKOUT, ANOTHER_CHECKOUT, RELATIVE_PATHS, THROUGH_A_SYMLINK = 'checkout', 'other', 'relative', 'link'

VERDICTS = {
    'product': r"(\d+) in the product's code",
    'unplaced': r'(\d+) that cannot be placed',
    'tests': r"(\d+) in the tests' own code only",
    'outside': r"(\d+) outside this tree's code",
}

# How ThreadSanitizer prints a stack it could not restore.
UNRESTORED = (r'^    #0 count\(void\*\) .*$', '    [failed to restore the stack]')

CASES = [
    # what, fixture, where its checkout is, an edit of the report, status, verdict
    ('an unlock in the product under a library', 'unlock_of_an_unlocked_mutex', THE_CHECKOUT, None, 1, 'product'),
    ('a double lock in the product', 'double_lock_of_a_mutex', THE_CHECKOUT, None, 1, 'product'),
    ('the product destroying a mutex a test locked', 'destroy_of_a_locked_mutex', THE_CHECKOUT, None, 1, 'product'),
    ('a library\'s signal handler calling malloc inside the product', 'signal_unsafe_call_inside_of_a_signal',
     THE_CHECKOUT, None, 1, 'product'),
    ('a thread the product started and never joined', 'thread_leak', THE_CHECKOUT, None, 1, 'product'),
    ('a race of the tests\' own accesses, on a thread, a block and a sleep of the product', 'data_race', THE_CHECKOUT,
     None, 0, 'tests'),
    ('a race whose earlier access was not restored', 'data_race', THE_CHECKOUT, UNRESTORED, 1, 'unplaced'),
    ('the report of another checkout', 'unlock_of_an_unlocked_mutex', ANOTHER_CHECKOUT, None, 0, 'outside'),
    ('frames with relative paths', 'unlock_of_an_unlocked_mutex', RELATIVE_PATHS, None, 1, 'unplaced'),
    ('frames of the checkout reached through a symlink', 'unlock_of_an_unlocked_mutex', THROUGH_A_SYMLINK, None, 1,
     'product'),
]


def verdict_of(output):
    """The one category the checker counted a report in, from its last line."""
    counts = {name: re.search(pattern, output) for name, pattern in VERDICTS.items()}
    found = [name for name, count in counts.items() if count and int(count.group(1)) > 0]
    return found[0] if len(found) == 1 else found


class CheckTsanReports(unittest.TestCase):
    def run_checker(self, fixture, where, edit):
        with tempfile.TemporaryDirectory() as scratch:
            checkout = os.path.join(scratch, 'checkout')
            os.makedirs(os.path.join(checkout, 'src'))
            os.symlink(checkout, os.path.join(scratch, 'link'))
            root = '' if where == RELATIVE_PATHS else os.path.join(scratch, where) + os.sep
            with open(os.path.join(FIXTURES, fixture + '.txt')) as text:
                report = text.read().replace(FIXTURE_CHECKOUT, root)
            if edit:
                report = re.sub(edit[0], edit[1], report, flags=re.M)
            reports = os.path.join(scratch, 'reports')
            os.makedirs(reports)
            with open(os.path.join(reports, 'report.4242'), 'w') as log:
                log.write(report)
            return subprocess.run([sys.executable, CHECKER, reports, checkout], capture_output=True, text=True)

    def test_each_kind_is_judged_by_the_stacks_it_is_about(self):
        for what, fixture, where, edit, status, verdict in CASES:
            with self.subTest(what):
                done = self.run_checker(fixture, where, edit)
                self.assertEqual((done.returncode, verdict_of(done.stdout)), (status, verdict),
                                 done.stdout + done.stderr)


if __name__ == '__main__':
    unittest.main()
