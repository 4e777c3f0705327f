"""An import of a documentation set against its floor, embedding its pairs alone.

Run by import_floor.sh beside this script, with the whole stack started. A
first, untimed import makes the set's question-answer pairs; the floor is
then one index.add call to the embedder with exactly those documents (ids,
texts and metadata read back from the embedder's database), into a
namespace of its own. Each round then times both, in alternating order: an
import of a fresh copy of the set (no saved pairs, a library of its own,
timed from the POST to the job's end) and the floor. Prints each round,
the medians with their spread, and the ratio of the medians.
"""

import argparse
import json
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


def copy_set(src, dest):
    if dest.exists():
        shutil.rmtree(dest)
    shutil.copytree(src, dest)
    return dest


# Job lines that start the import's phases: its pairs, then their upload.
PHASES = (("pairs", "Processing collection"), ("upload", "Uploading embeddings"), ("after upload", "Total: "))


def import_set(sock, docs, library, poll, phases):
    """Seconds from the POST to the job's end; `phases` gets the seconds of
    each phase, as seen from the job's lines at each look."""
    started = time.monotonic()
    job = call(sock, "POST", "/api/import",
               {"source_type": "local", "local_path": str(docs.resolve()), "namespace": library})["jobId"]
    seen = {}
    while True:
        log = call(sock, "GET", f"/api/import/log/{job}")
        now = time.monotonic() - started
        for name, start in PHASES:
            if name not in seen and any(start in line for line in log["lines"]):
                seen[name] = now
        if log["done"]:
            break
        time.sleep(poll)
    elapsed = time.monotonic() - started
    if log.get("result_type") != "success":
        raise RuntimeError(f"import {library}: {log.get('result_type')}: {log['lines'][-3:]}")
    names = ["start"] + [name for name, _ in PHASES]
    marks = [0.0] + [seen.get(name, elapsed) for name, _ in PHASES] + [elapsed]
    for i, name in enumerate(names):
        phases.setdefault(name, []).append(marks[i + 1] - marks[i])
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
    args = ap.parse_args()
    src, work = pathlib.Path(args.docs), pathlib.Path(args.work)
    work.mkdir(parents=True, exist_ok=True)

    before = namespaces(args.db)
    phases = {}
    first = import_set(args.socket, copy_set(src, work / "set_0"), "import_floor_0", args.poll, {})
    made = namespaces(args.db) - before
    pairs = documents(args.db, made)
    if not pairs:
        raise RuntimeError("the first import stored no documents")
    print(f"first import (untimed for the ratio): {first:.2f} s, {len(pairs)} documents in {sorted(made)}")

    imports, floors = [], []
    for r in range(1, args.rounds + 1):
        def timed_import():
            imports.append(
                import_set(args.socket, copy_set(src, work / f"set_{r}"), f"import_floor_{r}", args.poll, phases))

        def timed_floor():
            started = time.monotonic()
            added = rpc(args.embedder_socket, "index.add", {"namespace": f"floor_{r}", "docs": pairs})
            floors.append(time.monotonic() - started)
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
    print(f"import / pairs alone: {statistics.median(imports) / statistics.median(floors):.3f} (medians), "
          f"{sum(imports) / sum(floors):.3f} (totals)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
