#!/usr/bin/env python3
"""Search quality of a running orvo_books_server on one documentation set.

Imports the set's folder with POST /api/import, waits for the job, asks every
question of the question file through GET /api/search and the MCP tool
`search`, and prints per question whether the expected page is among the
first three distinct pages, beside a grep over the same files for the
question's two key words (files holding both, most matches first). It also
counts identical hits within one result list, the pages that have
question-answer pairs after the import and the pages that a search for their
own title finds (whether they reached the index at all).

    measure.py --socket SOCK --docs DIR --library NAME --questions FILE
"""
import argparse
import http.client
import json
import pathlib
import re
import socket
import sys
import time
import urllib.parse


class UnixConnection(http.client.HTTPConnection):
    def __init__(self, path, timeout=600):
        super().__init__("localhost", timeout=timeout)
        self.unix_path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.unix_path)


def call(sock, method, path, body=None):
    conn = UnixConnection(sock)
    headers = {"Content-Type": "application/json"} if body is not None else {}
    conn.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    if resp.status != 200:
        raise RuntimeError(f"{method} {path}: HTTP {resp.status}: {data[:300]!r}")
    return json.loads(data)


def read_questions(path):
    out = []
    for line in pathlib.Path(path).read_text(encoding="utf-8").splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        expected, words, question = line.split("\t")
        out.append((set(expected.split("|")), words.split(), question))
    return out


def page_files(docs):
    return sorted(p for p in pathlib.Path(docs).rglob("*.md") if "/.ai/" not in str(p))


def grep_top(files, words, n=3):
    """Files holding every word (case-insensitive), most matches first."""
    scored = []
    for f in files:
        text = f.read_text(encoding="utf-8", errors="replace").lower()
        counts = [len(re.findall(re.escape(w.lower()), text)) for w in words]
        if all(counts):
            scored.append((-sum(counts), f.stem))
    scored.sort()
    return [stem for _, stem in scored[:n]]


def distinct_pages(hits, n=3):
    pages = []
    for h in hits:
        if h["page"] not in pages:
            pages.append(h["page"])
        if len(pages) == n:
            break
    return pages


def identical_hits(hits):
    keys = [(h["book"], h["page"], h["question"], h["answer"]) for h in hits]
    return len(keys) - len(set(keys))


def mcp_search(sock, query, library, ident):
    req = {"jsonrpc": "2.0", "id": ident, "method": "tools/call",
           "params": {"name": "search", "arguments": {"query": query, "library": library, "limit": 20}}}
    answer = call(sock, "POST", "/mcp", req)
    if "error" in answer:
        raise RuntimeError(f"MCP search: {answer['error']}")
    text = answer["result"]["content"][0]["text"]
    return json.loads(text)


def page_title(f):
    text = f.read_text(encoding="utf-8", errors="replace")
    m = re.match(r"---\n(.*?)\n(---|\.\.\.)\n", text, re.S)
    if m:
        t = re.search(r"^title:\s*(.+)$", m.group(1), re.M)
        if t:
            return t.group(1).strip().strip("'\"")
    h = re.search(r"^# (.+)$", text, re.M)
    return h.group(1).strip() if h else f.stem


def pages_found_by_title(sock, files, library):
    """Pages that a search for their own title finds among its first ten hits:
    whether each page reached the index at all."""
    found = 0
    for f in files:
        q = urllib.parse.quote_plus(page_title(f))
        hits = call(sock, "GET", f"/api/search?q={q}&library={library}&limit=10")["results"]
        found += any(h["page"] == f.stem for h in hits)
    return found


def pages_with_pairs(files):
    with_pairs = 0
    for f in files:
        meta = f.parent / ".ai" / (f.stem + ".toml")
        if meta.exists() and re.search(r'^question = ', meta.read_text(encoding="utf-8"), re.M):
            with_pairs += 1
    return with_pairs


def set_role(questions_file):
    """The set's part in the figures: the weights were chosen on npm's
    questions; the other sets check them."""
    name = re.split(r"[-_.]", pathlib.Path(questions_file).name)[0]
    return f"{name}, the set the weights were chosen on" if name == "npm" else f"{name}, a check (weights not chosen on it)"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--socket", required=True)
    ap.add_argument("--docs", required=True)
    ap.add_argument("--library", required=True)
    ap.add_argument("--questions", required=True)
    ap.add_argument("--no-import", action="store_true")
    args = ap.parse_args()

    files = page_files(args.docs)
    if not args.no_import:
        started = time.monotonic()
        job = call(args.socket, "POST", "/api/import",
                   {"source_type": "local", "local_path": str(pathlib.Path(args.docs).resolve()),
                    "namespace": args.library})["jobId"]
        while True:
            log = call(args.socket, "GET", f"/api/import/log/{job}")
            if log["done"]:
                break
            time.sleep(0.5)
        print(f"import: {log['result_type']} in {time.monotonic() - started:.1f} s; last lines:")
        for line in log["lines"][-3:]:
            print(f"  | {line}")

    questions = read_questions(args.questions)
    ours = {"api": 0, "mcp": 0}
    grep_hits = 0
    duplicates = {"api": 0, "mcp": 0}
    print(f"{'question':<72} {'expected':<18} api mcp grep")
    for i, (expected, words, question) in enumerate(questions):
        q = urllib.parse.quote_plus(question)
        api_hits = call(args.socket, "GET", f"/api/search?q={q}&library={args.library}&limit=20")["results"]
        mcp_hits = mcp_search(args.socket, question, args.library, i + 1)
        marks = []
        for name, hits in (("api", api_hits), ("mcp", mcp_hits)):
            found = bool(expected & set(distinct_pages(hits)))
            ours[name] += found
            duplicates[name] += identical_hits(hits)
            marks.append("yes" if found else " - ")
        g = bool(expected & set(grep_top(files, words)))
        grep_hits += g
        marks.append("yes" if g else " - ")
        print(f"{question[:72]:<72} {'|'.join(sorted(expected))[:18]:<18} {marks[0]} {marks[1]} {marks[2]}")

    n = len(questions)
    with_pairs = pages_with_pairs(files)
    print(f"{set_role(args.questions)}: page among the first three distinct pages for api {ours['api']} of {n}, "
          f"mcp {ours['mcp']} of {n}; grep (two key words) {grep_hits} of {n}")
    print(f"identical hits within a result list: api {duplicates['api']}, mcp {duplicates['mcp']}")
    print(f"pages with question-answer pairs: {with_pairs}/{len(files)}; "
          f"found by their own title in the first 10 hits: {pages_found_by_title(args.socket, files, args.library)}"
          f"/{len(files)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
