"""A bench script's measurement under one build at a time: the build's site folder first on
PYTHONPATH (empty: the build installed in the venv), its results read from the lines it prints
behind MARK, each checked to come from the build asked for."""
import argparse
import json
import os
import subprocess
import sys

MARK = "RESULT "


def arguments(doc, data_path):
    """The options of a script whose `--one` measures the build on sys.path and whose driver
    runs the `--build`s in turn; the script adds its own."""
    parser = argparse.ArgumentParser(description=doc.split("\n")[0])
    parser.add_argument("--data-path", default=data_path)
    parser.add_argument("--one", action="store_true", help="measure the build on sys.path")
    parser.add_argument("--alternate", type=int, default=3, metavar="N")
    parser.add_argument("--build", action="append", default=[], metavar="LABEL=SITE",
                        type=lambda text: tuple(text.split("=", 1)))
    return parser


def env_for(site):
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    if site:
        env["PYTHONPATH"] = site
    return env


def check_loaded(where, site, sites=()):
    """Stops the run unless `where`, the corvane a result came from, is the build asked for
    (`sites`: the other builds of the run, which the installed one must not be)."""
    if site and not where.startswith(os.path.join(site, "")):
        raise SystemExit("asked for %s, loaded %s" % (site, where))
    if not site and any(where.startswith(os.path.join(s, "")) for s in sites if s):
        raise SystemExit("asked for the installed build, loaded %s" % where)


def run_once(script, site, arguments, timeout=None):
    """The results `script ARGUMENTS` printed, run under the build `site`."""
    done = subprocess.run([sys.executable, os.path.abspath(script)] + list(arguments),
                          env=env_for(site), capture_output=True, text=True, check=True,
                          timeout=timeout)
    got = [json.loads(line[len(MARK):]) for line in done.stdout.splitlines()
           if line.startswith(MARK)]
    for result in got:
        check_loaded(result["corvane"], site)
    return got
