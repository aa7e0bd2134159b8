#!/usr/bin/env python3
"""Sample sign-video server for trying Orvalen on one machine.

  sample_server.py make-data --mediagen PATH [--data DIR]   make the word list and one clip per word
  sample_server.py serve [--data DIR] [--port 8642]          serve DIR on 127.0.0.1

The word list is words.txt beside this script ("id:word" lines). make-data writes
DIR/video/zor_video.js in the server's script form and DIR/video/<id>.mp4, a short clip with
the word drawn on it, made by the project's own generator. Files already there are kept.
The server is Python's standard one: it sends Last-Modified and answers If-Modified-Since
with 304, which is all the program's conditional word-list request needs.
"""
import argparse
import functools
import http.server
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def read_words(path):
    words = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            word_id, sep, text = line.partition(":")
            if not sep or not word_id.isdigit() or not text:
                raise SystemExit(f"{path}: bad line {line!r}")
            words.append((word_id, text))
    return words


def word_list_script(words):
    entries = json.dumps([f"{i}:{t}" for i, t in words], ensure_ascii=False, separators=(",", ":"))
    return f"var SignWordArray={entries};CallBackFromWordsFile(SignWordArray);\n"


def make_data(args):
    words = read_words(os.path.join(HERE, "words.txt"))
    video = os.path.join(args.data, "video")
    os.makedirs(video, exist_ok=True)
    missing = [(i, t) for i, t in words if not os.path.exists(os.path.join(video, f"{i}.mp4"))]
    if missing:
        print(f"sample data: making {len(missing)} sample clips with the project's media generator "
              f"(about a minute on a fresh checkout)", flush=True)
    # On a terminal one line counts up; elsewhere (a log) each clip gets a line of its own.
    tty = sys.stdout.isatty()
    made = 0
    for word_id, text in missing:
        dest = os.path.join(video, f"{word_id}.mp4")
        tmp = dest + ".part"
        cmd = [args.mediagen, "--out", tmp, "--format", "mp4",
               "--width", "480", "--height", "360", "--duration", "2", "--fps", "25",
               "--video", "h264", "--audio", "aac", "--text", text]
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
        os.replace(tmp, dest)
        made += 1
        line = f"  clip {made}/{len(missing)}: {word_id}.mp4 \"{text}\""
        if tty:
            print(f"\r\033[K{line}", end="" if made < len(missing) else "\n", flush=True)
        else:
            print(line, flush=True)
    script = os.path.join(video, "zor_video.js")
    content = word_list_script(words)
    old = None
    if os.path.exists(script):
        with open(script, encoding="utf-8") as f:
            old = f.read()
    if old != content:
        with open(script + ".part", "w", encoding="utf-8") as f:
            f.write(content)
        os.replace(script + ".part", script)
    print(f"sample data: {len(words)} words, {made} clips made, in {args.data}")


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, fmt, *a):
        if self.server.log:
            self.server.log.write("%s - %s\n" % (self.address_string(), fmt % a))
            self.server.log.flush()


def serve(args):
    handler = functools.partial(QuietHandler, directory=args.data)
    try:
        server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), handler)
    except OSError as e:
        raise SystemExit(f"sample server: cannot listen on 127.0.0.1:{args.port}: {e.strerror}")
    server.log = open(args.log, "a", encoding="utf-8") if args.log else None
    print(f"sample server: http://127.0.0.1:{args.port}/video/zor_video.js", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)
    m = sub.add_parser("make-data")
    m.add_argument("--mediagen", required=True)
    m.add_argument("--data", default=os.path.join(HERE, "data"))
    s = sub.add_parser("serve")
    s.add_argument("--data", default=os.path.join(HERE, "data"))
    s.add_argument("--port", type=int, default=8642)
    s.add_argument("--log", default=None)
    args = p.parse_args()
    if args.cmd == "make-data":
        make_data(args)
    else:
        serve(args)


if __name__ == "__main__":
    sys.exit(main())
