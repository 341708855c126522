#!/usr/bin/env python3
"""The npm package in web/: `npm pack` makes it with exactly its files, its ES module and plain
script work in Node against a stand-in for the native relay, and the TypeScript compiler accepts
correct uses of nuvrel.d.ts and refuses wrong ones.

    npm_test.py pack|module|types --source DIR
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile


class Failure(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Failure(message)


def offline_env(work):
    env = dict(os.environ)
    env.update({"npm_config_cache": os.path.join(work, "npm-cache"), "npm_config_update_notifier": "false",
                "npm_config_audit": "false", "npm_config_fund": "false", "npm_config_offline": "true"})
    return env


def pack(web, work):
    out = subprocess.run(["npm", "pack", "--json", "--pack-destination", work], cwd=web, env=offline_env(work),
                         capture_output=True, text=True, stdin=subprocess.DEVNULL)
    expect(out.returncode == 0, "npm pack failed:\n" + out.stdout + out.stderr)
    info = json.loads(out.stdout)[0]
    tarball = os.path.join(work, info["filename"])
    expect(os.path.isfile(tarball), "no tarball " + tarball)
    with tarfile.open(tarball) as archive:
        names = sorted(archive.getnames())
        manifest = json.load(archive.extractfile("package/package.json"))
    expect(names == ["package/README.md", "package/nuvrel.d.ts", "package/nuvrel.js", "package/nuvrel.mjs",
                     "package/package.json"], "the package holds %s" % names)
    expect(manifest["name"] == "nuvrel" and manifest["types"] == "nuvrel.d.ts", "manifest: %s" % manifest)
    return tarball


def scenario_pack(args, work):
    pack(os.path.join(args.source, "web"), work)


# A window for Node: an EventTarget with CustomEvent, and optionally a stand-in for the relay,
# which answers calls the way the native side does.
MODULE_SCRIPT = r"""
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
const module = await import(process.argv[3]);
const results = { same: module.Nuvrel === window.Nuvrel && module.default === window.Nuvrel };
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


def run_module(work, package_dir, relay):
    script = os.path.join(work, "module-check.mjs")
    with open(script, "w") as f:
        f.write(MODULE_SCRIPT)
    out = subprocess.run(["node", script, "relay" if relay else "none", os.path.join(package_dir, "nuvrel.mjs")],
                         capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=60)
    expect(out.returncode == 0, "node failed:\n" + out.stdout + out.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1])


def scenario_module(args, work):
    tarball = pack(os.path.join(args.source, "web"), work)
    with tarfile.open(tarball) as archive:
        archive.extractall(work)
    package_dir = os.path.join(work, "package")
    with_relay = run_module(work, package_dir, True)
    expect(with_relay == {"same": True, "saved": {"id": 7, "status": "STATUS_RUNNING", "reason": "NONE"},
                          "noAlbum": ["Must provide the album", "INVALID_ARGUMENT"],
                          "cancelError": ["A reject of no code", "INTERNAL"],
                          "cyclic": [True, "INVALID_ARGUMENT", True],
                          "events": ["STATUS_SUCCESSFUL", "STATUS_SUCCESSFUL"],
                          "recovered": {"9": {"id": 9, "status": "STATUS_RUNNING", "reason": "NONE", "filename": "r.mp4",
                                              "bytesDownloaded": 5, "totalBytes": 10, "optionsSent": False}}},
           "with a relay: %s" % with_relay)
    alone = run_module(work, package_dir, False)
    unavailable = ["Nuvrel is not available in this page", "UNAVAILABLE"]
    expect(alone.get("saveError") == unavailable and alone.get("same") and alone.get("recoverError") == unavailable
           and alone.get("cyclic") == [True, "INVALID_ARGUMENT", True],
           "without a relay: %s" % alone)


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


def scenario_types(args, work):
    tsc = shutil.which("tsc")
    expect(tsc is not None, "tsc is missing (Debian: node-typescript)")
    tarball = pack(os.path.join(args.source, "web"), work)
    project = os.path.join(work, "app")
    modules = os.path.join(project, "node_modules")
    os.makedirs(modules)
    with tarfile.open(tarball) as archive:
        archive.extractall(modules)
    os.rename(os.path.join(modules, "package"), os.path.join(modules, "nuvrel"))
    problems = []
    for name, source, accepted in TYPE_CASES:
        path = os.path.join(project, name + ".ts")
        with open(path, "w") as f:
            f.write(source)
        out = subprocess.run([tsc, "--noEmit", "--strict", "--target", "es2020", "--module", "es2020",
                              "--moduleResolution", "node", "--lib", "es2020,dom", path],
                             cwd=project, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=120)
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
    except Failure as failure:
        print("FAILED: %s" % failure)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
