#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The npm package in web/: `npm pack` makes it with exactly its files and the fields a registry
and its users read; installed from that tarball into a consumer project, it works in Node through
`import` and `require`, with a window (a stand-in for the native relay answering) and without one;
and the TypeScript compiler checks consumers under each module resolution (node16 as ES module and
as CommonJS, bundler, node10), whose compiled output then runs, and accepts correct uses of the
types and refuses wrong ones.

    npm_test.py pack|module|types --source DIR

Node and npm are needed, and for the type checks TypeScript 5 in the folder that
scripts/install-deps fills (NUVREL_TYPESCRIPT, else ~/.cache/nuvrel/typescript). When one is
missing the scenario is skipped (exit code 77), except on CI (CI set), where it fails.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile

SKIPPED = 77


class Failure(Exception):
    pass


class Missing(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Failure(message)


def need(program):
    path = shutil.which(program)
    if path is None:
        raise Missing("%s is missing (Debian: nodejs and npm)" % program)
    return path


def offline_env(work):
    env = dict(os.environ)
    env.update({"npm_config_cache": os.path.join(work, "npm-cache"), "npm_config_update_notifier": "false",
                "npm_config_audit": "false", "npm_config_fund": "false", "npm_config_offline": "true"})
    return env


def run(command, cwd, env=None, timeout=120):
    return subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                          timeout=timeout)


# What the tarball holds, and so what `files` must name (npm adds package.json itself).
PACKAGE_FILES = ["LICENSE", "README.md", "nuvrel.d.mts", "nuvrel.d.ts", "nuvrel.js", "nuvrel.mjs", "package.json"]


def stage(source, work):
    """A copy of web/ beside a copy of the repository's LICENSE, as they sit in the repository: npm
    pack runs the package's scripts, which copy the LICENSE in, and no test writes into the source."""
    license_path = os.path.join(source, "LICENSE")
    expect(os.path.isfile(license_path), "the repository has no LICENSE at its root, for the package to ship")
    root = os.path.join(work, "repo")
    shutil.copytree(os.path.join(source, "web"), os.path.join(root, "web"),
                    ignore=shutil.ignore_patterns("demo", "demo-shell", "node_modules", "*.tgz", "LICENSE"))
    shutil.copyfile(license_path, os.path.join(root, "LICENSE"))
    return os.path.join(root, "web"), license_path


def pack(source, work):
    need("npm")
    web, license_path = stage(source, work)
    out = run(["npm", "pack", "--json", "--pack-destination", work], web, offline_env(work))
    expect(out.returncode == 0, "npm pack failed:\n" + out.stdout + out.stderr)
    tarball = os.path.join(work, json.loads(out.stdout)[0]["filename"])
    expect(os.path.isfile(tarball), "no tarball " + tarball)
    with tarfile.open(tarball) as archive:
        names = sorted(archive.getnames())
        expect(names == ["package/" + name for name in PACKAGE_FILES], "the package holds %s" % names)
        with open(license_path, "rb") as f:
            expect(archive.extractfile("package/LICENSE").read() == f.read(), "the packed LICENSE is not the root's")
    expect(not os.path.exists(os.path.join(web, "LICENSE")), "npm pack left a copy of LICENSE in web/")
    return tarball


def install(source, work):
    """The packed tarball installed into a consumer project, as a user installs it."""
    tarball = pack(source, work)
    project = os.path.join(work, "app")
    os.makedirs(project)
    with open(os.path.join(project, "package.json"), "w") as f:
        json.dump({"name": "consumer", "version": "1.0.0", "private": True}, f)
    out = run(["npm", "install", "--no-package-lock", tarball], project, offline_env(work))
    expect(out.returncode == 0, "npm install of the tarball failed:\n" + out.stdout + out.stderr)
    return project


def paths_in(exports):
    if isinstance(exports, str):
        return [exports]
    return [path for value in exports.values() for path in paths_in(value)]


def scenario_pack(args, work):
    need("npm")
    web, _ = stage(args.source, os.path.join(work, "dry"))
    # What `npm pack --dry-run` lists is what a publish would ship.
    out = run(["npm", "pack", "--dry-run", "--json"], web, offline_env(work))
    expect(out.returncode == 0, "npm pack --dry-run failed:\n" + out.stdout + out.stderr)
    listed = sorted(entry["path"] for entry in json.loads(out.stdout)[0]["files"])
    expect(listed == PACKAGE_FILES, "npm pack --dry-run lists %s" % listed)

    tarball = pack(args.source, work)
    with tarfile.open(tarball) as archive:
        manifest = json.load(archive.extractfile("package/package.json"))
        shipped = set(archive.getnames())
    expect(manifest["name"] == "nuvrel" and manifest.get("license") == "MIT" and manifest.get("type") == "commonjs"
           and "node" in manifest.get("engines", {}) and manifest.get("repository", {}).get("url"),
           "manifest fields: %s" % manifest)
    # Every file the manifest points to is in the package.
    named = [manifest["main"], manifest["module"], manifest["types"]] + paths_in(manifest["exports"])
    missing = sorted({t for t in named if "package/" + os.path.normpath(t) not in shipped})
    expect(not missing, "the manifest names files the package lacks: %s" % missing)


# A window for Node: an EventTarget with CustomEvent, and optionally a stand-in for the relay,
# which answers calls the way the native side does. The package is loaded both ways, the way
# under test (argv[3]: import or require) first.
MODULE_SCRIPT = r"""
import { createRequire } from 'node:module';
const window = new EventTarget();
window.CustomEvent = CustomEvent;
globalThis.window = window;
const relay = process.argv[2] === 'relay';
if (relay) {
  window.addEventListener('nuvrel:call', (event) => {
    event.preventDefault();
    const call = JSON.parse(event.detail);
    if (call.method === 'recoverDownloads') {
      // Taken back: the journaled download, with no options sent.
      const data = { '9': { id: 9, status: 'STATUS_RUNNING', reason: 'NONE', filename: 'r.mp4', bytesDownloaded: 5,
                            totalBytes: 10, optionsSent: 'options' in call } };
      setTimeout(() => window.dispatchEvent(new CustomEvent('nuvrel:message', {
        detail: JSON.stringify({ type: 'resolve', callId: call.callId, data }) })), 0);
      return;
    }
    if (call.method === 'cancel') {
      // A reject from a native side that gives no code.
      setTimeout(() => window.dispatchEvent(new CustomEvent('nuvrel:message', {
        detail: JSON.stringify({ type: 'reject', callId: call.callId, message: 'A reject of no code' }) })), 0);
      return;
    }
    const answer = call.method === 'saveVideo' && !call.options.album
      ? { type: 'reject', callId: call.callId, code: 'INVALID_ARGUMENT', message: 'Must provide the album' }
      : { type: 'resolve', callId: call.callId, data: { id: 7, status: 'STATUS_RUNNING', reason: 'NONE' } };
    setTimeout(() => {
      window.dispatchEvent(new CustomEvent('nuvrel:message', { detail: JSON.stringify(answer) }));
      window.dispatchEvent(new CustomEvent('nuvrel:message', { detail: JSON.stringify(
        { type: 'event', plugin: 'Nuvrel', event: 'downloadComplete', data: { id: 7, status: 'STATUS_SUCCESSFUL', reason: 'NONE' } }) }));
    }, 0);
  });
}
const load = {
  import: () => import('nuvrel'),
  require: async () => createRequire(import.meta.url)('nuvrel'),
};
const via = process.argv[3];
const module = await load[via]();
const other = await load[via === 'import' ? 'require' : 'import']();
const results = { same: [module.Nuvrel, module.default, other.Nuvrel, other.default].every((m) => m === window.Nuvrel) };
const seen = [];
module.Nuvrel.addListener('downloadComplete', (task) => seen.push(task.status));
// Each rejection as its message and code.
const refusal = (error) => [error instanceof Error && error.message, error.code];
try { results.saved = await module.Nuvrel.saveVideo({ url: 'http://127.0.0.1:1/a.mp4', album: 'A', filename: 'a.mp4' }); }
catch (error) { results.saveError = refusal(error); }
try { await module.Nuvrel.saveVideo({ url: 'http://127.0.0.1:1/a.mp4', filename: 'a.mp4' }); }
catch (error) { results.noAlbum = refusal(error); }
try { await module.Nuvrel.cancel({ id: 7 }); }
catch (error) { results.cancelError = refusal(error); }
// Options that are no JSON: refused before any call is sent, with the serializer's own message.
const cyclic = { url: 'u', album: 'A' };
cyclic.filename = cyclic;
let cyclicMessage;
try { JSON.stringify(cyclic); } catch (error) { cyclicMessage = error.message; }
try { await module.Nuvrel.saveVideo(cyclic); }
catch (error) { results.cyclic = [error.message === cyclicMessage, error.code, error instanceof TypeError]; }
try { results.recovered = await module.Nuvrel.recoverDownloads(); }
catch (error) { results.recoverError = refusal(error); }
await new Promise((resolve) => setTimeout(resolve, 10));
results.events = seen;
console.log(JSON.stringify(results));
"""

# Where there is no window, as in Node: loading defines no global and throws nothing, and every
# call rejects as "not available", even one whose options are no JSON.
NO_WINDOW_SCRIPT = r"""
import { createRequire } from 'node:module';
let module;
try {
  module = process.argv[2] === 'require' ? createRequire(import.meta.url)('nuvrel') : await import('nuvrel');
} catch (error) {
  console.log(JSON.stringify({ loadError: String(error) }));
  process.exit(0);
}
const results = { globals: ['window', 'Nuvrel'].filter((name) => name in globalThis),
                  same: module.default === module.Nuvrel, kind: typeof module.Nuvrel };
const refusal = (error) => [error instanceof Error && error.message, error.code];
const cyclic = { url: 'u', album: 'A' };
cyclic.filename = cyclic;
const calls = [['saveVideo', { url: 'http://127.0.0.1:1/a.mp4', album: 'A', filename: 'a.mp4' }], ['saveVideo', cyclic],
               ['cancel', { id: 1 }], ['cancelAllDownloads'], ['getActiveDownloads'], ['recoverDownloads'],
               ['pause', { id: 1 }], ['resume', { id: 1 }]];
results.calls = [];
for (const [method, options] of calls) {
  try { results.calls.push(['resolved', await module.Nuvrel[method](options)]); }
  catch (error) { results.calls.push(refusal(error)); }
}
const handle = module.Nuvrel.addListener('downloadComplete', () => {});
handle.remove();
module.Nuvrel.removeAllListeners();
try { module.Nuvrel.addListener('downloadComplete', 5); } catch (error) { results.notAFunction = error instanceof TypeError; }
console.log(JSON.stringify(results));
"""

# A page's <script src="nuvrel.js">: the file run as a plain script (no `module`, no `require`),
# defines window.Nuvrel once (a second run keeps the first object), and calls that no relay takes
# reject as "not available".
PLAIN_SCRIPT = r"""
import { readFileSync } from 'node:fs';
const window = new EventTarget();
window.CustomEvent = CustomEvent;
globalThis.window = window;
const source = readFileSync(process.argv[2], 'utf8');
(0, eval)(source);
const first = window.Nuvrel;
(0, eval)(source);
const descriptor = Object.getOwnPropertyDescriptor(window, 'Nuvrel');
const results = { defined: typeof first === 'object' && first === window.Nuvrel, enumerable: descriptor.enumerable,
                  writable: descriptor.writable, frozen: Object.isFrozen(first) };
try { await first.getActiveDownloads(); } catch (error) { results.refusal = [error.message, error.code]; }
console.log(JSON.stringify(results));
"""


def run_node(work, name, script, arguments, cwd):
    path = os.path.join(cwd, name)
    with open(path, "w") as f:
        f.write(script)
    out = run([need("node"), path] + arguments, cwd, timeout=60)
    expect(out.returncode == 0, "node %s failed:\n%s%s" % (name, out.stdout, out.stderr))
    return json.loads(out.stdout.strip().splitlines()[-1])


def scenario_module(args, work):
    need("node")
    project = install(args.source, work)
    unavailable = ["Nuvrel is not available in this page", "UNAVAILABLE"]
    for via in ["import", "require"]:
        with_relay = run_node(work, "relay-check.mjs", MODULE_SCRIPT, ["relay", via], project)
        expect(with_relay == {"same": True, "saved": {"id": 7, "status": "STATUS_RUNNING", "reason": "NONE"},
                              "noAlbum": ["Must provide the album", "INVALID_ARGUMENT"],
                              "cancelError": ["A reject of no code", "INTERNAL"],
                              "cyclic": [True, "INVALID_ARGUMENT", True],
                              "events": ["STATUS_SUCCESSFUL", "STATUS_SUCCESSFUL"],
                              "recovered": {"9": {"id": 9, "status": "STATUS_RUNNING", "reason": "NONE",
                                                  "filename": "r.mp4", "bytesDownloaded": 5, "totalBytes": 10,
                                                  "optionsSent": False}}},
               "%s, with a relay: %s" % (via, with_relay))
        alone = run_node(work, "relay-check.mjs", MODULE_SCRIPT, ["none", via], project)
        expect(alone.get("saveError") == unavailable and alone.get("same") and alone.get("recoverError") == unavailable
               and alone.get("cyclic") == [True, "INVALID_ARGUMENT", True],
               "%s, with a window but no relay: %s" % (via, alone))
        no_window = run_node(work, "no-window-check.mjs", NO_WINDOW_SCRIPT, [via], project)
        expect(no_window == {"globals": [], "same": True, "kind": "object", "calls": [unavailable] * 8,
                             "notAFunction": True},
               "%s, without a window: %s" % (via, no_window))
    plain = run_node(work, "plain-check.mjs", PLAIN_SCRIPT,
                     [os.path.join(project, "node_modules", "nuvrel", "nuvrel.js")], work)
    expect(plain == {"defined": True, "enumerable": True, "writable": False, "frozen": True, "refusal": unavailable},
           "as a plain script: %s" % plain)


# Uses of the types, each compiled alone: (name, source, accepted?).
TYPE_CASES = [
    ("module-use", """
import { Nuvrel, TaskSnapshotMap } from 'nuvrel';
async function run(): Promise<number> {
  const task = await Nuvrel.saveVideo({ url: 'https://a/b.mp4', album: 'A', filename: 'b.mp4' });
  const all: TaskSnapshotMap = await Nuvrel.getActiveDownloads();
  const handle = Nuvrel.addListener('downloadProgress', (map) => { for (const id in map) map[id].totalBytes; });
  handle.remove();
  await Nuvrel.cancel({ id: task.id });
  await Nuvrel.cancelAllDownloads();
  return Object.keys(all).length;
}
run();
""", True),
    ("recover-use", """
import { Nuvrel, TaskSnapshotMap, FullTaskSnapshot } from 'nuvrel';
async function run(): Promise<number> {
  Nuvrel.addListener('downloadComplete', (task) => task.id);
  const back: TaskSnapshotMap = await Nuvrel.recoverDownloads();
  const rows: FullTaskSnapshot[] = Object.values(back);
  return rows.reduce((sum, row) => sum + row.bytesDownloaded, 0);
}
run();
""", True),
    ("headers-pause-resume-use", """
import { Nuvrel, SaveVideoOptions, PauseOptions } from 'nuvrel';
async function run(): Promise<number> {
  const options: SaveVideoOptions = { url: 'https://a/b.mp4', album: 'A', filename: 'b.mp4',
                                      headers: { Authorization: 'Bearer t', Cookie: 's=1' }, maxHeight: 720 };
  const task = await Nuvrel.saveVideo(options);
  const which: PauseOptions = { id: task.id };
  const paused: { id: number } = await Nuvrel.pause(which);
  await Nuvrel.resume({ id: paused.id });
  const back = await Nuvrel.recoverDownloads({ headers: { [String(task.id)]: { Authorization: 'Bearer new' } } });
  return Object.keys(back).length;
}
run();
""", True),
    ("header-value-not-text", """
import { Nuvrel } from 'nuvrel';
Nuvrel.saveVideo({ url: 'u', album: 'a', filename: 'f', headers: { 'X-Count': 1 } });
""", False),
    ("pause-without-id", """
import { Nuvrel } from 'nuvrel';
Nuvrel.pause({});
""", False),
    ("recover-headers-not-by-id", """
import { Nuvrel } from 'nuvrel';
Nuvrel.recoverDownloads({ headers: { Authorization: 'Bearer t' } });
""", False),
    ("recover-with-options", """
import { Nuvrel } from 'nuvrel';
Nuvrel.recoverDownloads({ id: 1 });
""", False),
    ("recover-as-task", """
import { Nuvrel } from 'nuvrel';
Nuvrel.recoverDownloads().then((task) => { const n: number = task.id; n; });
""", False),
    ("global-use", """
/// <reference types="nuvrel" />
export {};
window.Nuvrel.addListener('downloadComplete', (task) => { const s: string = task.status; s; });
Nuvrel.getActiveDownloads().then((map) => map['1']?.bytesDownloaded);
""", True),
    ("default-import", """
import Nuvrel from 'nuvrel';
Nuvrel.removeAllListeners();
""", True),
    ("missing-album", """
import { Nuvrel } from 'nuvrel';
Nuvrel.saveVideo({ url: 'https://a/b.mp4', filename: 'b.mp4' });
""", False),
    ("unknown-event", """
import { Nuvrel } from 'nuvrel';
Nuvrel.addListener('downloadFinished', () => {});
""", False),
    ("id-as-text", """
import { Nuvrel } from 'nuvrel';
Nuvrel.cancel({ id: '12' });
""", False),
    ("error-code", """
import { Nuvrel, NuvrelError, NuvrelErrorCode } from 'nuvrel';
Nuvrel.saveVideo({ url: 'u', album: 'a', filename: 'f' }).catch((error: NuvrelError) => {
  const code: NuvrelErrorCode = error.code;
  const message: string = error.message;
  if (code === 'PERMISSION_DENIED' || code === 'INVALID_URL') return message;
  return code;
});
""", True),
    ("error-code-typo", """
import { NuvrelError } from 'nuvrel';
function denied(error: NuvrelError): boolean { return error.code === 'DENIED'; }
denied;
""", False),
    ("status-typo", """
import { Nuvrel } from 'nuvrel';
Nuvrel.saveVideo({ url: 'u', album: 'a', filename: 'f' }).then((t) => { if (t.status === 'STATUS_DONE') {} });
""", False),
]


def find_tsc():
    folder = os.environ.get("NUVREL_TYPESCRIPT") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache"), "nuvrel", "typescript")
    package = os.path.join(folder, "node_modules", "typescript")
    try:
        with open(os.path.join(package, "package.json")) as f:
            version = json.load(f)["version"]
    except (OSError, ValueError, KeyError):
        raise Missing("TypeScript is missing from %s (scripts/install-deps installs it)" % folder)
    # "bundler" resolution came with TypeScript 5.0.
    if int(version.split(".")[0]) < 5:
        raise Missing("TypeScript %s in %s is older than 5 (scripts/install-deps installs 5)" % (version, folder))
    return os.path.join(package, "bin", "tsc")


# Module resolutions a consumer project may use: (name, its package.json "type", compiler flags).
RESOLUTIONS = [
    ("node16-esm", "module", ["--module", "node16", "--moduleResolution", "node16"]),
    ("node16-cjs", "commonjs", ["--module", "node16", "--moduleResolution", "node16"]),
    ("bundler", "module", ["--module", "esnext", "--moduleResolution", "bundler"]),
    ("node10", "commonjs", ["--module", "commonjs", "--moduleResolution", "node10"]),
]

# A consumer that takes the plugin every way: the named and the default export, a type, and the
# global. Compiled, it runs in Node, where there is no window: its calls reject as unavailable.
CONSUMER = """
import { Nuvrel } from 'nuvrel';
import Default from 'nuvrel';
import type { NuvrelError, TaskSnapshotMap } from 'nuvrel';
const map: TaskSnapshotMap = {};
const global: typeof window.Nuvrel = Default;
const results: unknown[] = [typeof Nuvrel.saveVideo, typeof Default.getActiveDownloads, global === Nuvrel,
                            Object.keys(map).length];
Default.saveVideo({ url: 'http://127.0.0.1:1/a.mp4', album: 'A', filename: 'a.mp4' }).then(
  () => console.log(JSON.stringify(results.concat(['resolved']))),
  (error: NuvrelError) => console.log(JSON.stringify(results.concat([error.code, error.message]))));
"""

COMMON_FLAGS = ["--strict", "--target", "es2020", "--lib", "es2020,dom"]


def tsc_run(tsc, project, flags, files):
    return run([need("node"), tsc] + COMMON_FLAGS + flags + files, project)


def consumer(project, name, kind):
    folder = os.path.join(project, name)
    os.makedirs(folder)
    with open(os.path.join(folder, "package.json"), "w") as f:
        json.dump({"name": name, "private": True, "type": kind}, f)
    return folder


def scenario_types(args, work):
    need("node")
    tsc = find_tsc()
    project = install(args.source, work)
    problems = []
    for name, kind, flags in RESOLUTIONS:
        folder = consumer(project, name, kind)
        with open(os.path.join(folder, "main.ts"), "w") as f:
            f.write(CONSUMER)
        out = tsc_run(tsc, folder, flags + ["--outDir", "out"], ["main.ts"])
        if out.returncode != 0:
            problems.append("%s: the consumer is refused\n%s" % (name, out.stdout + out.stderr))
            continue
        ran = run([need("node"), os.path.join("out", "main.js")], folder, timeout=60)
        lines = ran.stdout.strip().splitlines()
        if ran.returncode != 0 or not lines or json.loads(lines[-1]) != [
                "function", "function", True, 0, "UNAVAILABLE", "Nuvrel is not available in this page"]:
            problems.append("%s: the compiled consumer ran as\n%s" % (name, ran.stdout + ran.stderr))
    # The uses, accepted or refused, under the resolution of a bundled app.
    folder = consumer(project, "uses", "module")
    flags = next(flags for name, _, flags in RESOLUTIONS if name == "bundler")
    for name, source, accepted in TYPE_CASES:
        with open(os.path.join(folder, name + ".ts"), "w") as f:
            f.write(source)
        out = tsc_run(tsc, folder, flags + ["--noEmit"], [name + ".ts"])
        if (out.returncode == 0) != accepted:
            problems.append("%s: %s\n%s" % (name, "refused" if accepted else "accepted", out.stdout + out.stderr))
    expect(not problems, "\n".join(problems))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario", choices=["pack", "module", "types"])
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="nuvrel-npm-")
    try:
        {"pack": scenario_pack, "module": scenario_module, "types": scenario_types}[args.scenario](args, work)
    except Missing as missing:
        if os.environ.get("CI"):
            print("FAILED: %s, and CI runs every test" % missing)
            return 1
        print("SKIPPED: %s" % missing)
        return SKIPPED
    except Failure as failure:
        print("FAILED: %s" % failure)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
