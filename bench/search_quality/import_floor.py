"""An import of a documentation set against its floor, embedding its pairs alone.

Run by import_floor.sh beside this script, with the whole stack started. A
first, untimed import makes the set's question-answer pairs; the floor is
then one index.add call to the embedder with those documents (ids, texts
and metadata read back from the embedder's database), each text once (the
import keeps a pair as its collection's document and as its book's), into a
namespace of its own. Each round then times both, in alternating order: an
import of a fresh copy of the set (no saved pairs, a library of its own,
collections and books named for the round, timed from the POST to the
job's end) and the floor. Prints each round,
the medians with their spread, and the ratio of the medians.
"""

import argparse
import json
import os
import pathlib
import shutil
import sqlite3
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from measure import UnixConnection, call  # noqa: E402


def rpc(sock, method, params, timeout=600):
    conn = UnixConnection(sock, timeout=timeout)
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params})
    conn.request("POST", "/rpc", body=body, headers={"Content-Type": "application/json"})
    resp = conn.getresponse()
    answer = json.loads(resp.read())
    conn.close()
    if "error" in answer:
        raise RuntimeError(f"{method}: {answer['error']}")
    return answer["result"]


def namespaces(db):
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as c:
        return {row[0] for row in c.execute("SELECT DISTINCT namespace FROM documents")}


def documents(db, names):
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as c:
        marks = ",".join("?" * len(names))
        rows = c.execute(f"SELECT id, text, metadata FROM documents WHERE namespace IN ({marks}) ORDER BY rowid",
                         sorted(names)).fetchall()
    docs = []
    for doc_id, text, metadata in rows:
        d = {"id": doc_id, "text": text}
        if metadata is not None:
            d["metadata"] = json.loads(metadata)
        docs.append(d)
    return docs


def copy_set(src, dest, suffix):
    """A fresh copy whose collections (and so the books an import makes of
    them) are named apart from every other copy's, so that each import is a
    first one for its books too."""
    if dest.exists():
        shutil.rmtree(dest)
    shutil.copytree(src, dest)
    for marker in dest.rglob(".collection"):
        lines = marker.read_text().splitlines()
        marker.write_text("".join((f"{line}{suffix}" if line.startswith("name:") else line) + "\n" for line in lines))
    return dest


def distinct_texts(docs):
    """Each pair once: the import stores a pair as its collection's document
    and again as its book's (the same text, embedded once); the floor embeds
    each text once."""
    seen, out = set(), []
    for d in docs:
        if d["text"] not in seen:
            seen.add(d["text"])
            out.append(d)
    return out


# Job lines that start the import's phases: its pairs, then their upload.
PHASES = (("pairs", "Processing collection"), ("upload", "Uploading embeddings"), ("after upload", "Total: "))


def cpu_seconds(pid):
    """User and system seconds the process has used so far; 0 without a pid."""
    if not pid:
        return 0.0
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def import_set(sock, docs, library, poll, phases, embedder_pid=None, busy=None):
    """Seconds from the POST to the job's end; `phases` gets the seconds of
    each phase, as seen from the job's lines at each look, and `busy` (with
    the embedder's pid) the cores the embedder kept busy in each phase."""
    started = time.monotonic()
    cpu_at = {}
    job = call(sock, "POST", "/api/import",
               {"source_type": "local", "local_path": str(docs.resolve()), "namespace": library})["jobId"]
    seen = {}
    while True:
        log = call(sock, "GET", f"/api/import/log/{job}")
        now = time.monotonic() - started
        for name, start in PHASES:
            if name not in seen and any(start in line for line in log["lines"]):
                seen[name] = now
                cpu_at[name] = cpu_seconds(embedder_pid)
        if log["done"]:
            break
        time.sleep(poll)
    elapsed = time.monotonic() - started
    cpu_end = cpu_seconds(embedder_pid)
    if log.get("result_type") != "success":
        raise RuntimeError(f"import {library}: {log.get('result_type')}: {log['lines'][-3:]}")
    names = ["start"] + [name for name, _ in PHASES]
    marks = [0.0] + [seen.get(name, elapsed) for name, _ in PHASES] + [elapsed]
    for i, name in enumerate(names):
        phases.setdefault(name, []).append(marks[i + 1] - marks[i])
    if embedder_pid and busy is not None and "upload" in cpu_at and "after upload" in cpu_at:
        seconds = seen["after upload"] - seen["upload"]
        busy.append((cpu_at["after upload"] - cpu_at["upload"]) / seconds if seconds > 0 else 0.0)
    return elapsed


def spread(values):
    return f"median {statistics.median(values):.2f} s (min {min(values):.2f}, max {max(values):.2f})"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--socket", required=True, help="the server's socket")
    ap.add_argument("--embedder-socket", required=True)
    ap.add_argument("--db", required=True, help="the embedder's SQLite database")
    ap.add_argument("--docs", required=True, help="the set, with its .collection markers")
    ap.add_argument("--work", required=True, help="a folder for the copies")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--poll", type=float, default=0.02, help="seconds between looks at the import's log")
    ap.add_argument("--embedder-pid", type=int, help="to report the cores the embedder keeps busy")
    args = ap.parse_args()
    src, work = pathlib.Path(args.docs), pathlib.Path(args.work)
    work.mkdir(parents=True, exist_ok=True)

    before = namespaces(args.db)
    phases = {}
    first = import_set(args.socket, copy_set(src, work / "set_0", "_0"), "import_floor_0", args.poll, {})
    made = namespaces(args.db) - before
    stored = documents(args.db, made)
    pairs = distinct_texts(stored)
    if not pairs:
        raise RuntimeError("the first import stored no documents")
    print(f"first import (untimed for the ratio): {first:.2f} s, {len(stored)} documents in {sorted(made)}, "
          f"{len(pairs)} distinct texts (the floor's)")

    imports, floors = [], []
    upload_busy, floor_busy = [], []  # the embedder's busy cores
    for r in range(1, args.rounds + 1):
        def timed_import():
            copy = copy_set(src, work / f"set_{r}", f"_{r}")
            imports.append(import_set(args.socket, copy, f"import_floor_{r}", args.poll, phases, args.embedder_pid,
                                      upload_busy))

        def timed_floor():
            started, cpu = time.monotonic(), cpu_seconds(args.embedder_pid)
            added = rpc(args.embedder_socket, "index.add", {"namespace": f"floor_{r}", "docs": pairs})
            floors.append(time.monotonic() - started)
            floor_busy.append((cpu_seconds(args.embedder_pid) - cpu) / floors[-1])
            if added.get("added") != len(pairs):
                raise RuntimeError(f"index.add added {added.get('added')} of {len(pairs)}")

        order = (timed_import, timed_floor) if r % 2 else (timed_floor, timed_import)
        for step in order:
            step()
        parts = ", ".join(f"{name} {values[-1]:.2f}" for name, values in phases.items())
        print(f"round {r}: import {imports[-1]:.2f} s ({parts}), pairs alone {floors[-1]:.2f} s")
    print(f"import: {spread(imports)}")
    for name, values in phases.items():
        print(f"  {name}: {spread(values)}")
    print(f"pairs alone: {spread(floors)}")
    if args.embedder_pid and upload_busy:
        print(f"embedder's busy cores: upload median {statistics.median(upload_busy):.1f}, "
              f"pairs alone median {statistics.median(floor_busy):.1f} (of {os.cpu_count()})")
    print(f"import / pairs alone: {statistics.median(imports) / statistics.median(floors):.3f} (medians), "
          f"{sum(imports) / sum(floors):.3f} (totals)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
