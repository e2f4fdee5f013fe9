#!/usr/bin/env python3
"""Extraction benchmark: the installer against tar, unzipsfx, makeself and cp.

Makes the workloads in a scratch directory, packs each with mkinstaller and
with the peers, times every extractor on the same data in one interleaved
series (each round runs every extractor once, in an order rotated from round
to round, the target directory restored untimed before each), measures peak
resident memory and the bytes the installer sends to its terminal, and
prints one Markdown table. Run through bench/run, which builds first.
"""

import argparse
import os
import random
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
IMAGE_BUDGET = 128 * 1024
ORIGINAL_IMAGE_SIZE = 17198
UNZIPSFX = "/usr/bin/unzipsfx"
# Every run starts in a directory made anew, as an installation does. A
# name deleted from a directory that stays is kept by the kernel as a
# negative entry of its name cache, and making that name again there skips
# the file system's lookup: emptying the target between runs made each run
# cheaper than a first installation (5,000 files in one directory a third
# cheaper), and more so the fewer directories a workload's files take.
TARGET = "target"
CLEAR = f"cd .. && rm -rf {TARGET} && mkdir {TARGET} && cd {TARGET}"


def run(command, **options):
    return subprocess.run(command, check=True, **options)


# --- Workloads ---------------------------------------------------------------

def write_random_file(path, size, generator):
    with open(path, "wb") as out:
        out.write(generator.randbytes(size))


def make_large_files(tree, generator, quick):
    """W1: 1 GiB in 64 files of 16 MiB, all in the current directory."""
    size = (1 << 20) if quick else (16 << 20)
    for index in range(1, 65):
        write_random_file(os.path.join(tree, f"F{index:02d}.DAT"), size, generator)


def make_small_files(tree, generator, quick, count=None):
    """W2: 20,000 files of 1 to 8 KiB, 10,000 in one directory, the rest
    spread over 20 sub-directories; a tenth of that with count 1000."""
    count = count or (1000 if quick else 10000)
    for index in range(1, count + 1):
        write_random_file(os.path.join(tree, f"F{index:05d}.DAT"),
                          generator.randint(1024, 8192), generator)
    for directory in range(1, 21):
        path = os.path.join(tree, f"D{directory:02d}")
        os.mkdir(path)
        for index in range(1, count // 20 + 1):
            write_random_file(os.path.join(path, f"F{index:05d}.DAT"),
                              generator.randint(1024, 8192), generator)


def make_spread_files(tree, generator, quick, count, directories):
    """count files of 1 to 8 KiB spread evenly over directories
    sub-directories (all in the current directory when that is 0)."""
    count = count // 10 if quick else count
    places = [tree] if directories == 0 else [os.path.join(tree, f"D{index:03d}")
                                               for index in range(1, directories + 1)]
    for place in places:
        os.makedirs(place, exist_ok=True)
        for index in range(1, count // len(places) + 1):
            write_random_file(os.path.join(place, f"F{index:05d}.DAT"),
                              generator.randint(1024, 8192), generator)


def make_real_tree(tree, generator, quick, count=20000, directories=2725):
    """W9: the contents and sizes of real files from /usr/lib and
    /usr/share, kept together by the directory they came from, under DOS
    names (the format's names hold 13 characters with their directory),
    directory by directory until count files or directories directories
    are taken (a tenth of each with --quick), none over 64 MiB."""
    count = count // 10 if quick else count
    directories = directories // 10 if quick else directories
    taken = 0
    places = 0
    for source in ("/usr/lib", "/usr/share"):
        for directory, subdirectories, files in os.walk(source):
            subdirectories.sort()
            regular = []
            for name in sorted(files):
                path = os.path.join(directory, name)
                if os.path.isfile(path) and not os.path.islink(path) and \
                        os.path.getsize(path) <= 64 << 20 and os.access(path, os.R_OK):
                    regular.append(path)
            if not regular:
                continue
            place = os.path.join(tree, f"D{places:04d}")
            os.makedirs(place)
            for index, path in enumerate(regular[:count - taken]):
                shutil.copyfile(path, os.path.join(place, f"F{index:04d}.DAT"))
                taken += 1
            places += 1
            if taken >= count or places >= directories:
                return


# The product's texts of every workload's manifest.
PRODUCT_TEXTS = ['banner "Benchmark workload"', 'copyright "No rights reserved."', "start BENCH"]


def tree_manifest(tree):
    """A manifest that places every file of tree, directory by directory."""
    lines = PRODUCT_TEXTS + ["replace"]
    for directory, subdirectories, files in sorted(os.walk(tree)):
        subdirectories.sort()
        relative = os.path.relpath(directory, tree)
        lines.append("directory " + ("." if relative == "." else relative.replace("/", "\\")))
        for name in sorted(files):
            lines.append(f"file {name} {os.path.join(directory, name)}")
    return "\n".join(lines) + "\n"


class Workload:
    def __init__(self, key, title, root):
        self.key = key
        self.title = title
        self.directory = os.path.join(root, key)
        self.tree = os.path.join(self.directory, "tree")
        self.target = os.path.join(self.directory, TARGET)
        self.manifest = self.path("manifest")
        self.product = None  # a directory the installer's target starts as

    def path(self, name):
        return os.path.join(self.directory, name)


def make_workloads(root, tools, quick, chosen):
    workloads = []
    for key, title, maker in [("W1", "W1 large files", make_large_files),
                              ("W2", "W2 many small files", make_small_files),
                              ("W3", "W3 empty script", None),
                              ("W5", "W5 2,000 small files",
                               lambda tree, generator, quick:
                               make_small_files(tree, generator, quick, 100 if quick else 1000)),
                              ("W6", "W6 5,000 small files, one directory",
                               lambda tree, generator, quick:
                               make_spread_files(tree, generator, quick, 5000, 0)),
                              ("W7", "W7 5,000 small files, 50 directories",
                               lambda tree, generator, quick:
                               make_spread_files(tree, generator, quick, 5000, 50)),
                              ("W8", "W8 100,000 small files, 100 directories",
                               lambda tree, generator, quick:
                               make_spread_files(tree, generator, quick, 100000, 100)),
                              ("W9", "W9 a real tree: files of /usr, in up to 2,725 directories",
                               make_real_tree)]:
        if key not in chosen:
            continue
        generator = random.Random(key + "20261222")
        workload = Workload(key, title, root)
        os.makedirs(workload.tree)
        if maker:
            maker(workload.tree, generator, quick)
        with open(workload.manifest, "w") as out:
            out.write(tree_manifest(workload.tree) if maker else "\n".join(PRODUCT_TEXTS) + "\n")
        workloads.append(workload)

    if "W4" in chosen:
        release = Workload("W4", "W4 example release", root)
        os.makedirs(release.directory)
        shutil.copytree(os.path.join(SOURCE, "examples", "release"), release.tree)
        release.manifest = os.path.join(SOURCE, "examples", "release.manifest")
        release.product = os.path.join(SOURCE, "examples", "product")
        workloads.append(release)

    for workload in workloads:
        run([tools["mkinstaller"], workload.manifest, workload.path("INSTALL.EXE")])
        run([tools["mkinstaller"], "--no-check", workload.manifest, workload.path("UNCHECKED.EXE")])
        run(["tar", "-cf", workload.path("archive.tar"), "-C", workload.tree, "."])
        make_self_extracting_zip(workload)
        run(["makeself", "--nocomp", "--quiet", workload.tree, workload.path("archive.run"),
             workload.key, "true"], stdout=subprocess.DEVNULL)
        os.makedirs(workload.target)
    return workloads


def make_self_extracting_zip(workload):
    archive = workload.path("archive.zip")
    if os.listdir(workload.tree):
        run(["zip", "-0", "-r", "-q", archive, "."], cwd=workload.tree)
    else:
        # zip makes no empty archive: an end-of-central-directory record alone.
        with open(archive, "wb") as out:
            out.write(b"PK\x05\x06" + bytes(18))
    sfx = workload.path("archive.sfx")
    with open(sfx, "wb") as out:
        for part in (UNZIPSFX, archive):
            with open(part, "rb") as data:
                shutil.copyfileobj(data, out)
    os.chmod(sfx, 0o755)
    subprocess.run(["zip", "-A", "-q", sfx], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# --- Measuring ---------------------------------------------------------------

def installer_prepare(workload, packed="INSTALL.EXE"):
    restore = CLEAR
    if workload.product:
        restore += f" && cp -a {workload.product}/. ."
    return f"sh -c '{restore} && ln ../{packed} INSTALL.EXE'"


# The installer's own rows; every other row is a peer.
OWN_ROWS = 4
# The machine's floor: a plain copy of the tree on as many threads as the
# installer's writers have at most.
FLOOR_THREADS = 8
# A remote link of 1 Mbit/s, and a serial console.
FAST_LINK = 1000000
SERIAL_LINE = 9600


def commands(workload, tools):
    """(label, command, prepare) for every extractor, run in the target."""
    plain = f"sh -c '{CLEAR}'"
    return [
        ("installer, 80x25 pty", f"{tools['pty_run']} ./INSTALL.EXE", installer_prepare(workload)),
        ("installer, pty at 1 Mbit/s", f"{tools['pty_run']} --baud {FAST_LINK} ./INSTALL.EXE",
         installer_prepare(workload)),
        ("installer, no terminal", "setsid -w ./INSTALL.EXE", installer_prepare(workload)),
        ("installer, no terminal, no check record", "setsid -w ./INSTALL.EXE",
         installer_prepare(workload, "UNCHECKED.EXE")),
        ("tar -xf", "tar -xf ../archive.tar", plain),
        ("unzipsfx", "../archive.sfx -qq", plain),
        ("makeself --nocomp", "../archive.run --quiet --noexec --nox11 --target .", plain),
        ("cp -r", "cp -r ../tree/. .", plain),
        (f"floor, {FLOOR_THREADS} threads", f"{tools['floor']} {FLOOR_THREADS} ../tree", plain),
    ]


class Series:
    """Wall times of several commands from one interleaved series: round by
    round every command runs once, the order rotated each round so that no
    command always follows the same one, after one untimed warm-up round.
    Ratios are taken within a round and their median reported, so that the
    machine's drift over the series cancels out."""

    def __init__(self, times):
        self.times = times  # label -> [seconds per round]

    def median(self, label):
        return statistics.median(self.times[label])

    def ratio(self, label, reference):
        return statistics.median(ours / theirs for ours, theirs
                                 in zip(self.times[label], self.times[reference]))


def time_series(entries, cwd, runs):
    """entries: (label, command, prepare), run in cwd, or (label, command,
    prepare, cwd) run in a directory of their own; prepare is untimed."""
    times = {entry[0]: [] for entry in entries}
    failed = set()
    for round_number in range(-1, runs):
        shift = max(round_number, 0) % len(entries)
        for label, command, prepare, *own in entries[shift:] + entries[:shift]:
            place = own[0] if own else cwd
            subprocess.run(shlex.split(prepare), cwd=place, check=True)
            start = time.perf_counter()
            result = subprocess.run(shlex.split(command), cwd=place, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            elapsed = time.perf_counter() - start
            if result.returncode != 0 and label not in failed:
                failed.add(label)
                print(f"warning: {label} ended with status {result.returncode}", file=sys.stderr)
            if round_number >= 0:
                times[label].append(elapsed)
    return Series(times)


def time_workload(workload, tools, runs):
    return time_series(commands(workload, tools), workload.target, runs)


def prepare_target(workload):
    run(["sh", "-c", installer_prepare(workload).split("'")[1]], cwd=workload.target)


def peak_memory_kib(host, workload):
    """The installer's peak resident memory, time(1) run inside host (the
    pty or a new session) so that it reports the installer alone; with
    commands in the script, the largest of them counts too."""
    prepare_target(workload)
    out = workload.path("time.txt")
    run(host + ["/usr/bin/time", "-o", out, "-f", "%M", "./INSTALL.EXE"], cwd=workload.target,
        stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    with open(out) as data:
        return int(data.read().split()[-1])


def terminal_bytes(workload, tools, pace=()):
    prepare_target(workload)
    out = workload.path("bytes.txt")
    if os.path.exists(out):
        os.remove(out)
    run([tools["pty_run"], "--bytes", out, *pace, "./INSTALL.EXE"], cwd=workload.target)
    with open(out) as data:
        total, bar = data.read().split()
    return int(total), int(bar)


def measure_serial_line(workload, tools, runs):
    """The installer on a terminal that drains at 9,600 baud, against no
    terminal: the time until the last byte has reached the terminal."""
    pace = ["--baud", str(SERIAL_LINE)]
    series = time_series([
        ("serial", " ".join([tools["pty_run"]] + pace + ["./INSTALL.EXE"]),
         installer_prepare(workload)),
        ("none", "setsid -w ./INSTALL.EXE", installer_prepare(workload))],
        workload.target, runs)
    medians = {label: series.median(label) for label in ("serial", "none")}
    return {"serial": medians, "bytes": terminal_bytes(workload, tools, pace)}


def measure(workload, tools, runs):
    if workload.key == "W5":
        return measure_serial_line(workload, tools, runs)
    figures = {"series": time_workload(workload, tools, runs)}
    figures["rss_pty"] = peak_memory_kib([tools["pty_run"]], workload)
    figures["rss_none"] = peak_memory_kib(["setsid", "-w"], workload)
    figures["bytes"] = terminal_bytes(workload, tools)
    return figures


# The growth per file: the installer, cp -r and the floor on the fewest and
# the most files of the same sizes, in one series so that the machine's
# drift does not pass for growth.
GROWTH_FROM, GROWTH_TO = "W6", "W8"
GROWTH_ROWS = ("installer, no terminal", "cp -r", f"floor, {FLOOR_THREADS} threads")


def measure_growth(workloads, tools, runs):
    chosen = {workload.key: workload for workload in workloads}
    if GROWTH_FROM not in chosen or GROWTH_TO not in chosen:
        return None
    entries = []
    for key in (GROWTH_FROM, GROWTH_TO):
        workload = chosen[key]
        for label, command, prepare in commands(workload, tools):
            if label in GROWTH_ROWS:
                entries.append((f"{key} {label}", command, prepare, workload.target))
    print(f"Timing the growth per file, {GROWTH_FROM} to {GROWTH_TO} ...", file=sys.stderr)
    series = time_series(entries, None, runs)
    files = {key: sum(len(names) for _, _, names in os.walk(chosen[key].tree))
             for key in (GROWTH_FROM, GROWTH_TO)}
    return series, files


def growth_report(series, files):
    lines = ["", f"Growth per file from {GROWTH_FROM} ({files[GROWTH_FROM]:,} files) to "
             f"{GROWTH_TO} ({files[GROWTH_TO]:,}), one interleaved series; growth is the "
             "median over the rounds of the two times per file in the same round:", "",
             "| | per file, " + GROWTH_FROM + " | per file, " + GROWTH_TO + " | growth |",
             "|---|---|---|---|"]
    for label in GROWTH_ROWS:
        fewest, most = (f"{key} {label}" for key in (GROWTH_FROM, GROWTH_TO))
        per_file = [series.median(row) / files[key] * 1e6
                    for row, key in ((fewest, GROWTH_FROM), (most, GROWTH_TO))]
        growth = series.ratio(most, fewest) * files[GROWTH_FROM] / files[GROWTH_TO] - 1
        lines.append(f"| {label} | {per_file[0]:.1f} µs | {per_file[1]:.1f} µs | "
                     f"{growth * 100:+.0f} % |")
    return "\n".join(lines)


# --- Compression -------------------------------------------------------------

def make_product_tree(tree, quick):
    """WZ: a product tree of this machine's own files, links kept: its
    helper programs (/usr/libexec), documentation (/usr/share/doc) and the
    message catalogues of a few languages; about a tenth with --quick."""
    os.makedirs(tree)
    sources = [("libexec", "/usr/libexec"), ("doc", "/usr/share/doc")]
    sources += [(f"locale/{language}", f"/usr/share/locale/{language}")
                for language in ("de", "fr", "es", "ja", "ru")]
    for name, source in sources[:2] if quick else sources:
        if os.path.isdir(source):
            os.makedirs(os.path.dirname(os.path.join(tree, name)), exist_ok=True)
            run(["cp", "-a", source, os.path.join(tree, name)])
    if quick:
        for directory, subdirectories, files in os.walk(tree):
            for index, name in enumerate(sorted(files)):
                if index % 10 != 0:
                    path = os.path.join(directory, name)
                    if os.path.isfile(path) and not os.path.islink(path):
                        os.remove(path)


def measure_compression(root, tools, quick):
    """Sizes of the compressed installer and its peers, and the time to
    install it headless against cp -r of the plain tree and makeself's
    default archive extracting the same tree."""
    workload = Workload("WZ", "WZ a product tree, compressed", root)
    os.makedirs(workload.directory)
    make_product_tree(workload.tree, quick)
    scanned = subprocess.run([tools["mkinstaller"], "--scan", "tree"], cwd=workload.directory,
                             check=True, capture_output=True, text=True).stdout
    with open(workload.manifest, "w") as out:
        out.write(scanned)
    packed = {
        "tree": int(subprocess.run(["du", "-sb", workload.tree], check=True, capture_output=True,
                                   text=True).stdout.split()[0]),
        "installer": workload.path("PLAIN.EXE"),
        "installer --compress": workload.path("INSTALL.EXE"),
        "makeself (gzip)": workload.path("archive.run"),
        "makeself --xz": workload.path("archive-xz.run"),
        "zip -9 + unzipsfx": workload.path("archive.sfx"),
    }
    run([tools["mkinstaller"], workload.manifest, packed["installer"]], cwd=workload.directory)
    run([tools["mkinstaller"], "--compress", workload.manifest, packed["installer --compress"]],
        cwd=workload.directory)
    run(["makeself", "--quiet", workload.tree, packed["makeself (gzip)"], "WZ", "true"],
        stdout=subprocess.DEVNULL)
    run(["makeself", "--quiet", "--xz", workload.tree, packed["makeself --xz"], "WZ", "true"],
        stdout=subprocess.DEVNULL)
    archive = workload.path("archive.zip")
    run(["zip", "-9", "-r", "-q", "-y", archive, "."], cwd=workload.tree)
    with open(packed["zip -9 + unzipsfx"], "wb") as out:
        for part in (UNZIPSFX, archive):
            with open(part, "rb") as data:
                shutil.copyfileobj(data, out)
    os.chmod(packed["zip -9 + unzipsfx"], 0o755)
    sizes = {label: (path if label == "tree" else os.path.getsize(path))
             for label, path in packed.items()}
    os.makedirs(workload.target)
    plain = f"sh -c '{CLEAR}'"
    series = time_series([
        ("installer --compress", "setsid -w ./INSTALL.EXE", installer_prepare(workload)),
        ("installer", "setsid -w ./INSTALL.EXE", installer_prepare(workload, "PLAIN.EXE")),
        ("cp -r", "cp -r ../tree/. .", plain),
        ("makeself (gzip)", "../archive.run --quiet --noexec --nox11 --target .", plain)],
        workload.target, 3 if quick else 7)
    return sizes, series


def compression_report(sizes, series):
    gzip, xz = sizes["makeself (gzip)"], sizes["makeself --xz"]
    ours = sizes["installer --compress"]
    lines = ["", f"WZ, a product tree of {sizes['tree']:,} bytes:", "",
             "| packed as | bytes | × makeself (gzip) | × makeself --xz |", "|---|---|---|---|"]
    for label in ("installer", "installer --compress", "makeself (gzip)", "makeself --xz",
                  "zip -9 + unzipsfx"):
        lines.append(f"| {label} | {sizes[label]:,} | {sizes[label] / gzip:.2f} | "
                     f"{sizes[label] / xz:.2f} |")
    lines += ["", f"Installed on {processors()} processors, one interleaved series:", "",
              "| installed by | median time | × cp -r | × makeself (gzip) |", "|---|---|---|---|"]
    for label in ("installer --compress", "installer", "cp -r", "makeself (gzip)"):
        lines.append(f"| {label} | {format_seconds(series.median(label))} | "
                     f"{series.ratio(label, 'cp -r'):.2f} | "
                     f"{series.ratio(label, 'makeself (gzip)'):.2f} |")
    lines.append("")
    lines.append(f"installer --compress: {ours / gzip:.2f} × makeself's default archive, "
                 f"{ours / xz:.2f} × makeself --xz.")
    return "\n".join(lines)


# --- Report ------------------------------------------------------------------

def format_seconds(seconds):
    return f"{seconds * 1000:.1f} ms" if seconds < 1 else f"{seconds:.3f} s"


def report(workloads, figures, tools):
    serial = [workload for workload in workloads if workload.key == "W5"]
    workloads = [workload for workload in workloads if workload.key != "W5"]
    lines = report_table(workloads, figures, tools) if workloads else []
    for workload in serial:
        got = figures[workload.key]
        total, _ = got["bytes"]
        lines += ["", f"{workload.title} on a terminal drained at {SERIAL_LINE:,} baud: "
                  f"{format_seconds(got['serial']['serial'])} until the last byte reached it "
                  f"({total:,} bytes), {format_seconds(got['serial']['none'])} with no terminal."]
    image = os.path.getsize(tools["installer"])
    lines += ["", f"`installer` image, static and stripped: {image:,} bytes, budget "
              f"{IMAGE_BUDGET:,} ({'within' if image <= IMAGE_BUDGET else 'OVER'}; the original: "
              f"{ORIGINAL_IMAGE_SIZE:,}; unzipsfx here: {os.path.getsize(UNZIPSFX):,}, which "
              f"needs the C library)."]
    return "\n".join(lines)


def processors():
    return len(os.sched_getaffinity(0))


# --- Linux trees ---------------------------------------------------------------

def make_linux_tree(tree, roots, count, keep):
    """Copies up to count files and symbolic links of roots (name, directory)
    that keep(path) takes into tree, under their Linux names, links as links
    and modes kept, in sorted order."""
    taken = 0
    for name, source in roots:
        for directory, subdirectories, files in os.walk(source):
            subdirectories.sort()
            relative = os.path.relpath(directory, source)
            for file_name in sorted(files):
                path = os.path.join(directory, file_name)
                if taken >= count or not keep(path):
                    continue
                copy = os.path.normpath(os.path.join(tree, name, relative, file_name))
                os.makedirs(os.path.dirname(copy), exist_ok=True)
                if os.path.islink(path):
                    os.symlink(os.readlink(path), copy)
                elif os.path.isfile(path) and os.access(path, os.R_OK):
                    shutil.copy2(path, copy)
                else:
                    continue
                taken += 1
            if taken >= count:
                return


def architecture_libraries():
    machine = {"x86_64": "x86_64-linux-gnu", "aarch64": "aarch64-linux-gnu"}.get(os.uname().machine)
    return os.path.join("/usr/lib", machine) if machine else "/usr/lib"


def is_link_or_at_least(size):
    return lambda path: os.path.islink(path) or (os.path.isfile(path) and
                                                 size <= os.path.getsize(path) <= 64 << 20)


# The trees of a Linux product, packed from `mkinstaller --scan` (Linux
# names, modes and links): key, title, roots, files (a tenth with --quick),
# which files.
LINUX_TREES = [
    ("L1", "L1 programs and libraries with their links",
     [("bin", "/usr/bin"), ("lib", architecture_libraries())], 3000, is_link_or_at_least(16384)),
    ("L2", "L2 a /usr/share tree", [("share", "/usr/share")], 20000, is_link_or_at_least(0)),
    ("L3", "L3 shared libraries", [("lib", architecture_libraries())], 1000,
     lambda path: ".so" in os.path.basename(path) and is_link_or_at_least(0)(path)),
    ("L4", "L4 compilers, of this machine and of others",
     [("gcc", "/usr/lib/gcc"), ("gcc-cross", "/usr/lib/gcc-cross")], 3000,
     is_link_or_at_least(0)),
]


def measure_linux_tree(root, tools, quick, key, title, roots, count, keep):
    """Sizes and install times of a Linux tree packed plain, compressed and
    compressed for size, against cp -a and the floor, on every processor
    and on two, and the size of its tarball compressed by xz -9 (on every
    thread: blocks of 192 MiB)."""
    workload = Workload(key, title, root)
    os.makedirs(workload.directory)
    make_linux_tree(workload.tree, roots, count // 10 if quick else count, keep)
    scanned = subprocess.run([tools["mkinstaller"], "--scan", "tree"], cwd=workload.directory,
                             check=True, capture_output=True, text=True).stdout
    with open(workload.manifest, "w") as out:
        out.write(scanned)
    run([tools["mkinstaller"], workload.manifest, workload.path("INSTALL.EXE")],
        cwd=workload.directory)
    run([tools["mkinstaller"], "--compress", workload.manifest, workload.path("COMPRESSED.EXE")],
        cwd=workload.directory)
    run([tools["mkinstaller"], "--compress=max", workload.manifest, workload.path("SMALLEST.EXE")],
        cwd=workload.directory)
    tarball = subprocess.Popen(["tar", "-cf", "-", "tree"], cwd=workload.directory,
                               stdout=subprocess.PIPE)
    xz = subprocess.run(["xz", "-9", "-T0", "-c"], stdin=tarball.stdout, check=True,
                        capture_output=True).stdout
    tarball.wait()
    files = sum(len(names) for _, _, names in os.walk(workload.tree))
    tree_bytes = int(subprocess.run(["du", "-sb", workload.tree], check=True, capture_output=True,
                                    text=True).stdout.split()[0])
    sizes = {"tree": tree_bytes, "files": files,
             "installer": os.path.getsize(workload.path("INSTALL.EXE")),
             "installer --compress": os.path.getsize(workload.path("COMPRESSED.EXE")),
             "installer --compress=max": os.path.getsize(workload.path("SMALLEST.EXE")),
             "xz -9": len(xz)}
    os.makedirs(workload.target)
    plain = f"sh -c '{CLEAR}'"
    series = {}
    for cores, prefix in (("all", ""), ("0,1", "taskset -c 0,1 ")):
        series[cores] = time_series([
            ("installer", prefix + "setsid -w ./INSTALL.EXE", installer_prepare(workload)),
            ("installer --compress", prefix + "setsid -w ./INSTALL.EXE",
             installer_prepare(workload, "COMPRESSED.EXE")),
            ("installer --compress=max", prefix + "setsid -w ./INSTALL.EXE",
             installer_prepare(workload, "SMALLEST.EXE")),
            ("cp -a", prefix + "cp -a ../tree/. .", plain),
            ("floor", f"{prefix}{tools['floor']} {FLOOR_THREADS} ../tree", plain)],
            workload.target, 3 if quick else 7)
    return title, sizes, series


def linux_trees_report(results):
    lines = ["", "Linux trees packed from `mkinstaller --scan`, installed with no terminal; "
             "median wall time of one",
             "interleaved series each, ratios the median over its rounds (floor: a plain copy "
             f"on {FLOOR_THREADS} threads):", "",
             "| workload | files | bytes | packed | compressed | =max | × xz -9 | processors | "
             "installer | × cp -a | × floor | --compress | × cp -a | =max | × cp -a |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for title, sizes, series in results:
        for cores, label in (("all", str(processors())), ("0,1", "2")):
            times = series[cores]
            lines.append(
                f"| {title} | {sizes['files']:,} | {sizes['tree']:,} | {sizes['installer']:,} | "
                f"{sizes['installer --compress']:,} | {sizes['installer --compress=max']:,} | "
                f"{sizes['installer --compress=max'] / sizes['xz -9']:.2f} | {label} | "
                f"{format_seconds(times.median('installer'))} | "
                f"{times.ratio('installer', 'cp -a'):.2f} | "
                f"{times.ratio('installer', 'floor'):.2f} | "
                f"{format_seconds(times.median('installer --compress'))} | "
                f"{times.ratio('installer --compress', 'cp -a'):.2f} | "
                f"{format_seconds(times.median('installer --compress=max'))} | "
                f"{times.ratio('installer --compress=max', 'cp -a'):.2f} |")
    return "\n".join(lines)


def report_table(workloads, figures, tools):
    labels = [label for label, _, _ in commands(workloads[0], tools)]
    peers = labels[OWN_ROWS:]
    pty, link, headless, unchecked = labels[:OWN_ROWS]
    lines = [f"On {processors()} processors. Median wall time of one interleaved series per "
             "workload; each ratio is",
             "the median over the rounds of the two times in the same round: installer under "
             "the pty / peer,",
             "and the installer with no terminal / cp -r; the cost of the check = installer "
             "with its check",
             "record / without, both with no terminal; 1 Mbit/s = installer on a pty drained at "
             "that rate /", "no terminal.", "",
             "| workload | " + " | ".join(labels) + " |",
             "|---" * (len(labels) + 1) + "|"]
    for workload in workloads:
        series = figures[workload.key]["series"]
        lines.append(f"| {workload.title} | " +
                     " | ".join(format_seconds(series.median(label)) for label in labels) + " |")
    lines += ["", "| workload | " + " | ".join(f"ratio to {peer}" for peer in peers) +
              " | no terminal / cp -r | cost of the check | 1 Mbit/s | peak RSS, pty"
              " | peak RSS, no terminal | terminal bytes | bar bytes |",
              "|---" * (len(peers) + 8) + "|"]
    for workload in workloads:
        got = figures[workload.key]
        series = got["series"]
        ratios = " | ".join(f"{series.ratio(pty, peer):.2f}" for peer in peers)
        total, bar = got["bytes"]
        check = series.ratio(headless, unchecked) - 1
        lines.append(f"| {workload.title} | {ratios} | {series.ratio(headless, 'cp -r'):.2f} | "
                     f"{check * 100:+.1f} % | {series.ratio(link, headless):.2f} | "
                     f"{got['rss_pty']} KiB | {got['rss_none']} KiB | {total:,} | {bar:,} |")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the release build directory")
    parser.add_argument("--scratch", help="where the workloads go (default: a new temporary one)")
    parser.add_argument("--quick", action="store_true",
                        help="small workloads and few runs, to try the benchmark itself")
    parser.add_argument("--keep", action="store_true", help="keep the scratch directory")
    parser.add_argument("--workloads", default="W1,W2,W3,W4,W5,W6,W7,W8,W9,WZ,L1,L2,L3,L4",
                        help="which workloads to run, comma-separated (default: all; WZ is "
                             "the compressed installer against makeself's archives, L1-L4 "
                             "Linux trees packed from --scan, plain, compressed and for size, "
                             "on every processor and on two)")
    arguments = parser.parse_args()
    tools = {name: os.path.join(os.path.abspath(arguments.build), name)
             for name in ("installer", "mkinstaller", "pty_run", "floor")}
    root = arguments.scratch or tempfile.mkdtemp(prefix="installer-bench-", dir="/var/tmp")
    try:
        print(f"Making the workloads in {root} ...", file=sys.stderr)
        chosen = arguments.workloads.split(",")
        workloads = make_workloads(root, tools, arguments.quick, chosen)
        runs = {"W1": 5, "W2": 10, "W3": 30, "W4": 20, "W5": 3, "W6": 10, "W7": 10, "W8": 3,
                "W9": 5}
        figures = {}
        for workload in workloads:
            print(f"Timing {workload.title} ...", file=sys.stderr)
            count = 3 if arguments.quick else runs[workload.key]
            figures[workload.key] = measure(workload, tools, count)
        if workloads:
            print(report(workloads, figures, tools))
        growth = measure_growth(workloads, tools, 3 if arguments.quick else 5)
        if growth:
            print(growth_report(*growth))
        if "WZ" in chosen:
            print("Timing WZ a product tree, compressed ...", file=sys.stderr)
            print(compression_report(*measure_compression(root, tools, arguments.quick)))
        linux = []
        for key, title, roots, count, keep in LINUX_TREES:
            if key in chosen:
                print(f"Timing {title} ...", file=sys.stderr)
                linux.append(measure_linux_tree(root, tools, arguments.quick, key, title, roots,
                                                count, keep))
        if linux:
            print(linux_trees_report(linux))
    finally:
        if not arguments.keep and not arguments.scratch:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
