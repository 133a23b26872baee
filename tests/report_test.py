#!/usr/bin/env python3
"""The report of --report as a workflow manager reads it: every line parsed
with Python's json module, for runs with binned, skipped and failed inputs,
at -t 1 and -t 4 (the same bytes but for the threads option), with
--manifest, with --shard, with bins of other shapes and --disjoint, with
Matrix Market inputs (a 10x folder, an .mtx file and its names, a broken
.mtx file), and for the rules that keep the report from replacing an input or an output.

    report_test.py PROGRAM
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

PROGRAM = None
MTX = os.path.join(os.path.dirname(os.path.realpath(__file__)), "fixtures", "mtx")


def matrix(rows, cols, seed=0):
    """A matrix of `rows` rows and `cols` count columns, as text."""
    lines = ["\t".join(["gene"] + ["s%d" % c for c in range(cols)])]
    for r in range(rows):
        lines.append("\t".join(["g%d" % r] + [str((r * 7 + c * 3 + seed) % 11) for c in range(cols)]))
    return "\n".join(lines) + "\n"


def write(path, text):
    with open(path, "wb") as f:
        f.write(text.encode() if isinstance(text, str) else text)


def run(*args):
    r = subprocess.run([PROGRAM, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    return r.returncode, r.stdout, r.stderr


def read_report(path):
    """The report's objects; every line must be valid UTF-8 and one JSON object."""
    with open(path, "rb") as f:
        data = f.read()
    assert data.endswith(b"\n"), data[-80:]
    objects = []
    for line in data.split(b"\n")[:-1]:
        text = line.decode("utf-8")  # strict: the report is UTF-8 whatever the file names
        objects.append(json.loads(text))
    return data, objects


def echoes(account, count=100):
    """The header echoes of an account with `count` bins, in order: (fields, cols, bins)."""
    lines = account.split(b"\n")
    found = []
    i = 0
    while i < len(lines):
        # An input that cannot be opened leaves its message without a line feed.
        m = re.fullmatch(rb"(?:.*" + "错误".encode() + rb")?(\d+) (\d+)", lines[i])
        if m and i + count < len(lines) and lines[i + 1].startswith(b"1 ["):
            bins = []
            for n in range(1, count + 1):
                body = re.fullmatch(rb"%d \[([0-9 ]*)\]" % n, lines[i + n])
                assert body, lines[i + n]
                bins.append([int(p) for p in body.group(1).split()])
            found.append((int(m.group(1)), int(m.group(2)), bins))
            i += count + 1
        else:
            i += 1
    return found


def sums(text, bins):
    """The output colbin writes for the matrix `text` with `bins`: the rows' sums."""
    rows = []
    for line in text.split("\n")[1:]:
        if not line.strip():
            continue
        fields = line.split("\t")
        value = lambda p: int(fields[p]) if p < len(fields) and fields[p].isdigit() else 0
        rows.append([fields[0]] + [str(sum(value(p) for p in b)) for b in bins])
    return rows


class Report(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.data = os.path.join(self.dir, "data")
        os.mkdir(self.data)

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def make_inputs(self):
        """Inputs binned, with notes, skipped and failed; gives the matrices by name."""
        matrices = {
            "a.txt": matrix(40, 30),
            "big.txt": matrix(3000, 25, 1),
            "few.txt": matrix(3, 4),
            "short.txt": matrix(2, 20) + "g_short\t1\t2\n",
        }
        for name, text in matrices.items():
            write(os.path.join(self.data, name), text)
        # A name that is not UTF-8, and holds a control character.
        self.odd_name = b"odd\xff\x01\xe2\x82.txt"
        self.odd_text = matrix(5, 14, 2)
        write(os.path.join(os.fsencode(self.data), self.odd_name), self.odd_text)
        write(os.path.join(self.data, "NOTES"), "not a matrix\n")  # skipped: no ".txt"
        os.symlink(self.path("nowhere"), os.path.join(self.data, "gone.txt"))  # fails: cannot be opened
        write(os.path.join(self.data, "empty.txt"), "")  # binned: no header, no rows
        return matrices

    def test_binned_skipped_and_failed_inputs_at_one_and_four_threads(self):
        matrices = self.make_inputs()
        reports = {}
        for threads in ("1", "4"):
            out = self.path("out" + threads)
            report = self.path("run%s.jsonl" % threads)
            status, account, err = run("--seed", "5", "-t", threads, "-o", out, "--report", report, self.data)
            self.assertEqual(status, 1, err)  # gone.txt failed
            data, objects = read_report(report)
            reports[threads] = data
            self.assertEqual([n for n in os.listdir(self.dir) if n.startswith(".colbin-")], [])

            inputs, last = objects[:-1], objects[-1]
            # One object per listed input, in the account's order.
            listed = account.split(b"\n")[0]
            self.assertEqual(b"[" + b" ".join(os.fsencode(o["path"]) for o in inputs) + b"]", listed)
            self.assertTrue(all(o["type"] == "input" for o in inputs))
            by_name = {os.path.basename(os.fsencode(o["path"])): o for o in inputs}

            # The bins are those of the account's echoes, and those the sums were made with.
            drawn = [o for o in inputs if o["header"] is not None]
            self.assertEqual([(o["header"]["fields"], o["header"]["cols"], o["bins"]) for o in drawn],
                             echoes(account))
            for name, text in list(matrices.items()) + [(self.odd_name, self.odd_text)]:
                o = by_name[os.fsencode(name)]
                self.assertEqual(o["status"], "binned", o)
                self.assertIsNone(o["reason"])
                self.assertEqual(o["failures"], [])
                self.assertEqual(o["rows"], len(text.split("\n")) - 2)
                self.assertEqual(os.fsencode(o["output"]),
                                 os.path.join(os.fsencode(out), os.fsencode(name).replace(b".txt", b".bin.txt")))
                with open(os.fsencode(o["output"]), "rb") as f:
                    written = [l.split("\t") for l in f.read().decode("utf-8", "surrogateescape").split("\n")[1:-1]]
                self.assertEqual(written, [r + [""] for r in sums(text, o["bins"])])

            self.assertEqual(by_name[b"a.txt"]["header"], {"fields": 31, "cols": 31})
            self.assertEqual(len(by_name[b"a.txt"]["bins"]), 100)
            self.assertTrue(all(len(b) == 10 for b in by_name[b"a.txt"]["bins"]))
            self.assertEqual(by_name[b"a.txt"]["notes"], [])
            self.assertEqual(by_name[b"few.txt"]["bins"], [[]] * 100)
            self.assertEqual([n["kind"] for n in by_name[b"few.txt"]["notes"]], ["few_columns"])
            self.assertEqual([n["kind"] for n in by_name[b"short.txt"]["notes"]], ["short_lines"])
            # A note's message is its line in the account.
            for o in inputs:
                for note in o["notes"]:
                    self.assertIn(b"\n" + os.fsencode(note["message"]) + b"\n", account)

            empty = by_name[b"empty.txt"]
            self.assertEqual((empty["status"], empty["rows"], empty["header"], empty["bins"]), ("binned", 0, None, None))
            skipped = by_name[b"NOTES"]
            self.assertEqual(skipped["status"], "skipped")
            self.assertEqual(skipped["reason"]["kind"], "no_txt_for_output_dir")
            self.assertIn(b"skipped " + os.fsencode(skipped["path"]) + b": " + skipped["reason"]["message"].encode(),
                          account)
            self.assertIsNone(skipped["rows"])
            gone = by_name[b"gone.txt"]
            self.assertEqual(gone["status"], "failed")
            self.assertIsNone(gone["rows"])
            self.assertEqual(gone["failures"], [{"step": "opening", "path": gone["path"], "op": "open",
                                                 "error": "No such file or directory"}])

            # The run.
            _, version, _ = run("--version")
            version = version.decode().split("\n")
            self.assertEqual(last["type"], "run")
            self.assertEqual("colbin " + last["version"], version[0])
            self.assertEqual("kernels: " + last["kernels"], version[1])
            self.assertEqual("compression: " + last["compression"], version[2])
            self.assertEqual(last["seed"], 5)
            self.assertEqual(last["options"], {"dir": self.data, "output_dir": out, "manifest": None,
                                               "report": report, "bins": 100, "bin_size": 10, "disjoint": False,
                                               "shard": None, "threads": int(threads), "progress": None})
            self.assertEqual((last["notes"], last["failures"], last["exit_status"]), ([], [], 1))

        # The same bytes whatever the threads, but for the option itself.
        normal = [reports[t].replace(json.dumps(self.path("out" + t)).encode(), b'"OUT"')
                  .replace(json.dumps(self.path("out" + t) + "/")[:-1].encode(), b'"OUT/')
                  .replace(json.dumps(self.path("run%s.jsonl" % t)).encode(), b'"REPORT"')
                  .replace(b'"threads":%s' % t.encode(), b'"threads":0') for t in ("1", "4")]
        self.assertNotEqual(normal[0], reports["1"])
        self.assertEqual(normal[0], normal[1])

    def test_matrix_market_inputs_and_their_names_files(self):
        shutil.copytree(os.path.join(MTX, "tenx_v3"), os.path.join(self.data, "tenx"))
        for name in ("pbmc.mtx", "pbmc.barcodes.tsv", "pbmc.genes.tsv"):
            shutil.copy(os.path.join(MTX, "writemm", name), self.data)
        write(os.path.join(self.data, "bad.mtx"), "%%MatrixMarket matrix coordinate integer general\n3 14 1\n1 1 2.0\n")
        out = self.path("out")
        report = self.path("r.jsonl")
        status, account, err = run("--seed", "3", "-o", out, "--report", report, self.data)
        self.assertEqual(status, 1, err)  # bad.mtx failed
        _, objects = read_report(report)
        inputs = objects[:-1]
        by_name = {os.path.basename(o["path"]): o for o in inputs}
        self.assertEqual(sorted(by_name), ["bad.mtx", "pbmc.barcodes.tsv", "pbmc.genes.tsv", "pbmc.mtx", "tenx"])

        # The echoes of the sparse inputs are the text path's, and so are their header and bins in the report.
        drawn = [o for o in inputs if o["header"] is not None]
        self.assertEqual([(o["header"]["fields"], o["header"]["cols"], o["bins"]) for o in drawn], echoes(account))
        with open(os.path.join(MTX, "dense", "pbmc.txt")) as f:
            dense = f.read()
        pbmc = by_name["pbmc.mtx"]
        self.assertEqual((pbmc["status"], pbmc["reason"], pbmc["failures"], pbmc["notes"]), ("binned", None, [], []))
        self.assertEqual(pbmc["header"], {"fields": len(dense.split("\n")[0].split("\t"))} |
                         {"cols": len(dense.split("\n")[0].split("\t"))})
        self.assertEqual(pbmc["rows"], len(dense.split("\n")) - 2)
        self.assertEqual(pbmc["output"], os.path.join(out, "pbmc.bin.txt"))
        with open(pbmc["output"]) as f:
            written = [l.split("\t") for l in f.read().split("\n")[1:-1]]
        self.assertEqual(written, [r + [""] for r in sums(dense, pbmc["bins"])])
        tenx = by_name["tenx"]
        self.assertEqual((tenx["status"], tenx["reason"], tenx["failures"]), ("binned", None, []))
        self.assertEqual(tenx["output"], os.path.join(out, "tenx.bin.txt"))
        with open(tenx["output"]) as f:
            self.assertEqual(len(f.read().split("\n")) - 2, tenx["rows"])

        # The names files are passed over, read with their matrix.
        for name in ("pbmc.barcodes.tsv", "pbmc.genes.tsv"):
            o = by_name[name]
            self.assertEqual((o["status"], o["rows"], o["header"]), ("skipped", None, None))
            self.assertEqual(o["reason"]["kind"], "names_of_matrix")
            self.assertIn(b"skipped " + os.fsencode(o["path"]) + b": " + o["reason"]["message"].encode() + b"\n",
                          account)
            self.assertIn(pbmc["path"], o["reason"]["message"])

        # A broken entry is the input's read failure, after its bins were drawn.
        bad = by_name["bad.mtx"]
        self.assertEqual(bad["status"], "failed")
        self.assertEqual(bad["output"], os.path.join(out, "bad.bin.txt"))
        self.assertEqual(bad["header"], {"fields": 15, "cols": 15})
        self.assertEqual(bad["failures"], [{"step": "reading", "path": bad["path"], "op": "read",
                                            "error": "line 3: the value 2.0 is not an integer"}])
        self.assertIn(("读取文件错误 read %s: line 3: the value 2.0 is not an integer\n" % bad["path"]).encode(), account)
        self.assertEqual(objects[-1]["exit_status"], 1)

    def test_with_a_manifest_the_bins_are_a_pointer_to_it(self):
        write(os.path.join(self.data, "a.txt"), matrix(3, 20))
        write(os.path.join(self.data, "few.txt"), matrix(3, 3))
        manifest = self.path("bins.tsv")
        status, _, err = run("--seed", "1", "--manifest", manifest, "--report", self.path("r.jsonl"), self.data)
        self.assertEqual(status, 0, err)
        _, objects = read_report(self.path("r.jsonl"))
        self.assertEqual([o["bins"] for o in objects[:-1]], [{"manifest": manifest}] * 2)
        self.assertEqual(objects[-1]["options"]["manifest"], manifest)
        self.assertEqual(objects[-1]["exit_status"], 0)

    def test_the_shape_of_the_bins_and_what_disjoint_bins_cannot_draw(self):
        wide, narrow, tiny = matrix(5, 30), matrix(3, 8, 1), matrix(3, 2, 2)
        for name, text in (("wide.txt", wide), ("narrow.txt", narrow), ("tiny.txt", tiny)):
            write(os.path.join(self.data, name), text)
        out = self.path("out")
        report = self.path("r.jsonl")
        status, account, err = run("--seed", "3", "--bins", "6", "--bin-size", "4", "--disjoint", "-o", out,
                                   "--report", report, self.data)
        self.assertEqual(status, 1, err)
        _, objects = read_report(report)
        by_name = {os.path.basename(o["path"]): o for o in objects[:-1]}
        self.assertEqual(objects[-1]["options"]["bins"], 6)
        self.assertEqual(objects[-1]["options"]["bin_size"], 4)
        self.assertIs(objects[-1]["options"]["disjoint"], True)
        self.assertEqual(objects[-1]["exit_status"], 1)

        # Drawn: six bins of four positions, no position in two of them, as echoed and summed.
        o = by_name["wide.txt"]
        self.assertEqual(o["status"], "binned")
        self.assertEqual([len(b) for b in o["bins"]], [4] * 6)
        self.assertEqual(len({p for b in o["bins"] for p in b}), 24)
        self.assertEqual(echoes(account, 6), [(31, 31, o["bins"])])
        with open(o["output"]) as f:
            self.assertEqual([l.split("\t") for l in f.read().split("\n")[1:-1]], [r + [""] for r in sums(wide, o["bins"])])

        # Too narrow for them: a failure of the input, in the account's words, with no bins and no output.
        for name, cols in (("narrow.txt", 9), ("tiny.txt", 3)):
            o = by_name[name]
            drawable = cols - 2
            error = ("--disjoint: 6 bins of 4 positions need 24 distinct columns, and the header has %d to draw "
                     "from (positions 1 to %d): no output is written" % (drawable, drawable))
            self.assertEqual((o["status"], o["rows"], o["header"], o["bins"], o["notes"]),
                             ("failed", None, {"fields": cols, "cols": cols}, None, []))
            self.assertEqual(o["failures"], [{"step": "drawing", "path": o["path"], "op": "draw", "error": error}])
            self.assertIn(("\n%d %d\n%s: %s\n" % (cols, cols, o["path"], error)).encode(), account)
            self.assertFalse(os.path.exists(o["output"]))

        # With the manifest, the bins of the drawn input only point to it.
        status, _, err = run("--seed", "3", "--bins", "6", "--bin-size", "4", "--disjoint", "-o", out,
                             "--manifest", self.path("bins.tsv"), "--report", report, self.data)
        self.assertEqual(status, 1, err)
        _, objects = read_report(report)
        self.assertEqual([o["bins"] for o in objects[:-1]], [None, None, {"manifest": self.path("bins.tsv")}])

        # Not disjoint, bins of five: the narrow header fills them, the tiny one leaves them empty, its note
        # counting the K + 2 columns they need.
        status, account, err = run("--bins", "2", "--bin-size", "5", "-o", out, "--report", report, self.data)
        self.assertEqual(status, 0, err)
        _, objects = read_report(report)
        by_name = {os.path.basename(o["path"]): o for o in objects[:-1]}
        self.assertEqual([len(b) for b in by_name["narrow.txt"]["bins"]], [5, 5])
        self.assertEqual(by_name["tiny.txt"]["bins"], [[], []])
        note = by_name["tiny.txt"]["notes"][0]
        self.assertEqual(note["kind"], "few_columns")
        self.assertIn(", fewer than the 7 that bins of 5 positions need: every bin is empty", note["message"])
        self.assertIn(("\n" + note["message"] + "\n").encode(), account)
        self.assertEqual((objects[-1]["options"]["bins"], objects[-1]["options"]["bin_size"],
                          objects[-1]["options"]["disjoint"]), (2, 5, False))

    def test_shards_report_their_own_inputs_as_one_run_would(self):
        for i in range(12):
            write(os.path.join(self.data, "m%02d.txt" % i), matrix(4, 15, i))
        status, _, err = run("--seed", "9", "-o", self.path("one"), "--report", self.path("one.jsonl"), self.data)
        self.assertEqual(status, 0, err)
        _, whole = read_report(self.path("one.jsonl"))
        seen = {}
        for k in range(3):
            report = self.path("shard%d.jsonl" % k)
            status, _, err = run("--seed", "9", "-o", self.path("out"), "--shard", "%d/3" % k, "--report", report,
                                 self.data)
            self.assertEqual(status, 0, err)
            _, objects = read_report(report)
            self.assertEqual(objects[-1]["options"]["shard"], [k, 3])
            for o in objects[:-1]:
                self.assertNotIn(o["path"], seen)
                seen[o["path"]] = o
        self.assertEqual(sorted(seen), [o["path"] for o in whole[:-1]])
        for o in whole[:-1]:
            self.assertEqual(seen[o["path"]]["bins"], o["bins"])
            self.assertEqual(seen[o["path"]]["rows"], o["rows"])

    def test_a_listing_that_fails_still_gives_the_run(self):
        report = self.path("r.jsonl")
        status, _, _ = run("--report", report, self.path("missing"))
        self.assertEqual(status, 1)
        _, objects = read_report(report)
        self.assertEqual(len(objects), 1)
        self.assertEqual([f["step"] for f in objects[0]["failures"]], ["listing"])
        self.assertEqual(objects[0]["exit_status"], 1)

    @unittest.skipUnless(os.path.exists("/dev/full"), "no /dev/full")
    def test_a_lost_account_is_a_note_of_the_run(self):
        write(os.path.join(self.data, "a.txt"), matrix(3, 20))
        report = self.path("r.jsonl")
        with open("/dev/full", "wb") as full:
            status = subprocess.run([PROGRAM, "-o", self.path("out"), "--report", report, self.data], stdout=full,
                                    stderr=subprocess.DEVNULL, check=False).returncode
        self.assertEqual(status, 1)
        _, objects = read_report(report)
        self.assertEqual(objects[0]["status"], "binned")
        self.assertEqual(objects[-1]["notes"], [{"kind": "account_lost", "message": "No space left on device"}])
        self.assertEqual(objects[-1]["exit_status"], 1)

    def test_the_report_never_replaces_an_input_or_an_output(self):
        a = matrix(3, 20)
        write(os.path.join(self.data, "a.txt"), a)
        write(os.path.join(self.data, "b.txt"), matrix(3, 20, 1))
        out = self.path("out")

        # An input: refused before anything is made.
        for report in (os.path.join(self.data, "a.txt"), os.path.join(self.data, ".", "a.txt")):
            status, account, err = run("-o", out, "--report", report, self.data)
            self.assertEqual(status, 2)
            self.assertEqual(account, b"")
            self.assertEqual(err.decode(), "colbin: the report %s is the input %s, so writing it would overwrite "
                                           "that input\n" % (report, os.path.join(self.data, "a.txt")))
            with open(os.path.join(self.data, "a.txt")) as f:
                self.assertEqual(f.read(), a)
            self.assertFalse(os.path.exists(out))

        # What is not a regular file, which the rename would replace.
        os.mkdir(self.path("dir"))
        for report in (self.path("dir"), "/dev/null"):
            status, _, err = run("--report", report, self.data)
            self.assertEqual(status, 2)
            self.assertEqual(err.decode(), "colbin: cannot create the report %s: it is not a regular file\n" % report)
        self.assertTrue(os.path.isdir(self.path("dir")))

        # The manifest: refused too.
        status, _, err = run("--manifest", self.path("x"), "--report", self.path("x"), self.data)
        self.assertEqual(status, 2)
        self.assertIn(b"--report and --manifest name the same file", err)

        # A report already at an output's name: that input is skipped, the report replaces the file.
        os.mkdir(out)
        write(os.path.join(out, "a.bin.txt"), "an earlier report\n")
        status, account, err = run("-o", out, "--report", os.path.join(out, "a.bin.txt"), self.data)
        self.assertEqual(status, 0, err)
        _, objects = read_report(os.path.join(out, "a.bin.txt"))
        self.assertEqual(objects[0]["status"], "skipped")
        self.assertEqual(objects[0]["reason"]["kind"], "output_is_report")
        self.assertIn(("skipped %s: its output %s is this run's report, so writing it would overwrite the report\n"
                       % (os.path.join(self.data, "a.txt"), os.path.join(out, "a.bin.txt"))).encode(), account)
        self.assertEqual(objects[1]["status"], "binned")

        # A new report whose name an output takes during the run: the output stays, the report is not written.
        os.remove(os.path.join(out, "a.bin.txt"))
        status, account, err = run("--seed", "2", "-o", out, "--report", os.path.join(out, "a.bin.txt"), self.data)
        self.assertEqual(status, 1, err)
        self.assertIn(("写入文件错误 rename %s: a file was put at its name during the run" % os.path.join(out, "a.bin.txt"))
                      .encode(), account)
        with open(os.path.join(out, "a.bin.txt")) as f:
            self.assertTrue(f.read().startswith("gene\tbin1\t"))
        self.assertEqual([n for n in os.listdir(out) if n.startswith(".colbin-")], [])


if __name__ == "__main__":
    PROGRAM = os.path.realpath(sys.argv.pop(1))
    unittest.main()
