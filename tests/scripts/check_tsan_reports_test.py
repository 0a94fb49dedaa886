#!/usr/bin/env python3
"""scripts/check-tsan-reports on ThreadSanitizer's own output: tests/fixtures/tsan_reports/ holds a report of each kind
as clang 14's ThreadSanitizer writes it (the unlock from a run of the desktop shell's tests, the others from small
programs built in a checkout at /build/zorvane, with a helper of another tree at /build/other); three more in the
frame format scripts/test sets, each frame's module by its path (data_race_with_module_paths,
data_race_through_an_outside_library, whose library is stripped, and data_race_cut_short, cut by a file size limit
while it was written); and the sanitizer's own fatal errors as small programs met them (the memory mapping one on
standard error, where clang 14 writes it before it opens its log). Each case puts the reports' checkout somewhere
and reads the checker's status and its line of counts."""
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
    'cut': r'(\d+) cut short',
    'error': r'(\d+) error\(s\) of ThreadSanitizer itself',
}

# How ThreadSanitizer prints a stack it could not restore.
UNRESTORED = (r'^    #0 count\(void\*\) .*$', '    [failed to restore the stack]')
# How it prints the frames of the product built without line tables, and those of this tree's binaries when it has
# no symbolizer (or a stripped binary's, but for the runtime's interceptors, which it exports).
NO_LINE_TABLES = (r'^(    #\d+ .+) \S*/src/\S+ (\(\S+\))$', r'\1 <null> \2')
UNSYMBOLIZED = (r'^(    #\d+) .+ (\(\S*/build-tsan/\S+\))$', r'\1 <null> <null> \2')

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
    ('a race in the product, its frames naming their modules by path', 'data_race_with_module_paths', THE_CHECKOUT,
     None, 1, 'product'),
    ('the product built without line tables, inside the tests\' frames', 'data_race_with_module_paths',
     THE_CHECKOUT, NO_LINE_TABLES, 1, 'unplaced'),
    ('this tree\'s binaries unsymbolized', 'data_race_with_module_paths', THE_CHECKOUT, UNSYMBOLIZED, 1, 'unplaced'),
    ('this tree\'s binaries unsymbolized, reached through a symlink', 'data_race_with_module_paths',
     THROUGH_A_SYMLINK, UNSYMBOLIZED, 1, 'unplaced'),
    ('a race of the tests\' own through an outside library\'s unsymbolized frame and the runtime\'s memset',
     'data_race_through_an_outside_library', THE_CHECKOUT, None, 0, 'tests'),
    ('a report cut short before its product stack', 'data_race_cut_short', THE_CHECKOUT, None, 1, 'cut'),
    ('ThreadSanitizer refusing an allocation (==N==ERROR:)', 'allocation_size_too_big', THE_CHECKOUT, None, 1,
     'error'),
    ('ThreadSanitizer given a symbolizer it does not know (==N==ERROR:)', 'unknown_symbolizer', THE_CHECKOUT, None,
     1, 'error'),
    ('a check of the runtime failing (CHECK failed:)', 'check_failed', THE_CHECKOUT, None, 1, 'error'),
    ('a memory mapping ThreadSanitizer cannot shadow (FATAL: ThreadSanitizer)', 'unexpected_memory_mapping',
     THE_CHECKOUT, None, 1, 'error'),
    ('a thread started after a multi-threaded fork (Dying)', 'threads_after_fork', THE_CHECKOUT, None, 1, 'error'),
]


def verdict_of(output):
    """The one category the checker counted a report in, from its last line."""
    counts = {name: re.search(pattern, output) for name, pattern in VERDICTS.items()}
    found = [name for name, count in counts.items() if count and int(count.group(1)) > 0]
    return found[0] if len(found) == 1 else found


class CheckTsanReports(unittest.TestCase):
    def run_checker(self, *files):
        """The checker on report files, each (name, fixture, where its checkout is, an edit of the report)."""
        with tempfile.TemporaryDirectory() as scratch:
            checkout = os.path.join(scratch, 'checkout')
            os.makedirs(os.path.join(checkout, 'src'))
            os.symlink(checkout, os.path.join(scratch, 'link'))
            reports = os.path.join(scratch, 'reports')
            os.makedirs(reports)
            for name, fixture, where, edit in files:
                root = '' if where == RELATIVE_PATHS else os.path.join(scratch, where) + os.sep
                with open(os.path.join(FIXTURES, fixture + '.txt')) as text:
                    report = text.read().replace(FIXTURE_CHECKOUT, root)
                if edit:
                    report = re.sub(edit[0], edit[1], report, flags=re.M)
                with open(os.path.join(reports, name), 'w') as log:
                    log.write(report)
            return subprocess.run([sys.executable, CHECKER, reports, checkout], capture_output=True, text=True)

    def test_each_kind_is_judged_by_the_stacks_it_is_about(self):
        for what, fixture, where, edit, status, verdict in CASES:
            with self.subTest(what):
                done = self.run_checker(('report.4242', fixture, where, edit))
                self.assertEqual((done.returncode, verdict_of(done.stdout)), (status, verdict),
                                 done.stdout + done.stderr)
                if status:
                    self.assertIn('report.4242', done.stdout)

    def test_reports_alike_but_for_their_modules_are_judged_by_the_one_that_fails(self):
        # Unsymbolized frames are alike whatever their binary: another checkout's, found first, must not clear ours.
        done = self.run_checker(('report.4242', 'data_race_with_module_paths', ANOTHER_CHECKOUT, UNSYMBOLIZED),
                                ('report.4243', 'data_race_with_module_paths', THE_CHECKOUT, UNSYMBOLIZED))
        self.assertEqual((done.returncode, verdict_of(done.stdout)), (1, 'unplaced'), done.stdout)
        self.assertIn('2 time(s), in report.4242, report.4243', done.stdout)


if __name__ == '__main__':
    unittest.main()
