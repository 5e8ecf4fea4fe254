# Runs the installed Orca (its own command line, settings and debug log) beside one window of a
# test. Orca allows one instance per user id across the machine (it looks for processes named
# "orca" and `--replace` kills them); tests and people running it at the same time as the same
# user would end each other's. Here it keeps the interpreter's process name and does not look.
import builtins
import runpy
import sys

cli = runpy.run_path('/usr/bin/orca', run_name='orca_beside')
names = cli['main'].__globals__
names['otherOrcas'] = lambda: []
names['setProcessName'] = lambda name: False
# Each line of the debug log reaches the file as it is written: the test reads it as it grows.
names['open'] = lambda path, mode: builtins.open(path, mode, buffering=1)
sys.exit(cli['main']())
