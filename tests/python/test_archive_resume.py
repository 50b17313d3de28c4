"""python3 -m mirl.archive on small folders: --resume that skips only outputs of the same
format newer than an unchanged source and reports damaged inputs again, links under SRC,
--to pbm and --dpi, workers that cannot import the package, and Ctrl-C from a terminal."""

import json
import logging
import os
import shutil
import signal
import struct
import subprocess
import sys
import time

import pytest

import mirl
from conftest import document_page, fixture


def archive(src, dst, *extra, env=None, timeout=300):
    return subprocess.run(
        [sys.executable, "-m", "mirl.archive", "convert", str(src), str(dst), *map(str, extra)],
        capture_output=True, text=True, timeout=timeout, env=env)


def records(dst):
    with open(dst / "mirl-manifest.jsonl", encoding="utf-8") as f:
        return [json.loads(line) for line in f]


@pytest.fixture()
def small(tmp_path):
    """src/ with two pages (one in a sub-folder) and a damaged file; a page outside src/
    that a link in src/ leads to."""
    src = tmp_path / "src"
    (src / "box").mkdir(parents=True)
    mirl.write(src / "a.mirl", document_page(300, 200, seed=1))
    mirl.write(src / "box" / "b.mirl", document_page(200, 100, seed=2))
    shutil.copy(fixture("small-v2-cut-169.mirl"), src / "cut.mirl")
    (tmp_path / "outside").mkdir()
    mirl.write(tmp_path / "outside" / "o.mirl", document_page(120, 60, seed=3))
    os.symlink("../../outside/o.mirl", src / "box" / "link.mirl")
    return src


def test_resume_converts_what_another_format_or_a_new_source_needs(small, tmp_path):
    dst = tmp_path / "dst"
    first = archive(small, dst, "--to", "tiff", "--workers", "1")
    assert first.returncode == 3, first.stderr
    # Another format: every PDF is written, none is "up to date".
    pdf = archive(small, dst, "--to", "pdf", "--workers", "1", "--resume")
    assert pdf.returncode == 3, pdf.stderr
    assert "skipped" not in pdf.stderr
    for name in ("a.pdf", "box/b.pdf", "box/link.pdf", "cut.pdf"):
        assert (dst / name).read_bytes().startswith(b"%PDF-"), name

    # a.mirl replaced by a newer file, box/b.mirl by one that keeps an older time (cp -p):
    # both converted again; the others are skipped, the damaged one reported again.
    time.sleep(0.01)
    mirl.write(small / "a.mirl", document_page(300, 200, seed=4))
    old = os.stat(small / "box" / "b.mirl").st_mtime_ns
    mirl.write(small / "box" / "b.mirl", document_page(200, 100, seed=5))
    os.utime(small / "box" / "b.mirl", ns=(old, old - 10**9))
    before = len(records(dst))
    again = archive(small, dst, "--to", "pdf", "--workers", "1", "--resume")
    assert again.returncode == 3, again.stderr
    redone = sorted(os.path.relpath(r["path"], small) for r in records(dst)[before:])
    assert redone == ["a.mirl", "box/b.mirl"]
    assert "2 converted, 1 damaged, 0 failed, 1 skipped (up to date)" in again.stderr
    assert "cut.mirl: damaged" in again.stderr and "as converted before" in again.stderr


def test_links_are_converted_under_their_own_path(small, tmp_path):
    dst = tmp_path / "dst"
    result = archive(small, dst, "--to", "png", "--workers", "1")
    assert result.returncode == 3, result.stderr
    assert sorted(os.listdir(tmp_path / "outside")) == ["o.mirl"]
    by_path = {r["path"]: r for r in records(dst)}
    link = by_path[str(small / "box" / "link.mirl")]
    assert link["status"] == "converted"
    assert link["output"] == str(dst / "box" / "link.png")
    assert (dst / "box" / "link.png").is_file()


def png_dpi(path):
    """The PNG's pHYs resolution in dots per inch, rounded."""
    data = path.read_bytes()
    at = data.index(b"pHYs")
    x, y, unit = struct.unpack(">IIB", data[at + 4 : at + 13])
    assert unit == 1
    return round(x * 0.0254), round(y * 0.0254)


def test_pbm_and_dpi(small, tmp_path):
    pbm = archive(small, tmp_path / "pbm", "--to", "pbm", "--workers", "1")
    assert pbm.returncode == 3, pbm.stderr
    assert (tmp_path / "pbm" / "a.pbm").read_bytes().startswith(b"P4\n300 200\n")
    png = archive(small, tmp_path / "png", "--to", "png", "--dpi", "204x98", "--workers", "1")
    assert png.returncode == 3, png.stderr
    assert png_dpi(tmp_path / "png" / "a.png") == (204, 98)
    bad = archive(small, tmp_path / "x", "--to", "png", "--dpi", "0")
    assert bad.returncode == 2 and "--dpi" in bad.stderr


def test_workers_that_cannot_import_the_package_stop_the_run_at_once(small, tmp_path):
    from distributed import Client, LocalCluster

    with LocalCluster(n_workers=0, processes=True, dashboard_address=":0",
                      silence_logs=logging.ERROR) as cluster, Client(cluster) as client:
        # A worker started where the package is not: no PYTHONPATH, another folder.
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        worker = subprocess.Popen(
            [sys.executable, "-c", "from distributed.cli.dask_worker import main; main()",
             cluster.scheduler_address, "--nthreads", "1", "--no-nanny", "--no-dashboard"],
            env=env, cwd="/", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            client.wait_for_workers(1, timeout=60)
            result = archive(small, tmp_path / "dst", "--to", "png", "--scheduler",
                             cluster.scheduler_address, timeout=120)
        finally:
            worker.terminate()
            worker.wait()
    assert result.returncode == 1, result.stderr
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert "the workers cannot import the mirl package" in lines[0]
    assert records(tmp_path / "dst") == []


def test_ctrl_c_from_a_terminal_prints_one_line(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    page = tmp_path / "page.mirl"
    mirl.write(page, document_page(1700, 2200, seed=7))
    for i in range(200):
        shutil.copy(page, src / f"p{i:03}.mirl")
    dst = tmp_path / "dst"
    # A terminal's Ctrl-C reaches every process of its group: the run's and its workers'.
    run = subprocess.Popen(
        [sys.executable, "-m", "mirl.archive", "convert", str(src), str(dst), "--to", "png",
         "--workers", "2", "--batch", "2"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, start_new_session=True)
    manifest = dst / "mirl-manifest.jsonl"
    deadline = time.monotonic() + 120
    while not (manifest.exists() and len(manifest.read_text().splitlines()) >= 10):
        assert run.poll() is None and time.monotonic() < deadline, "the run ended first"
        time.sleep(0.02)
    os.killpg(run.pid, signal.SIGINT)
    _, stderr = run.communicate(timeout=120)
    assert run.returncode == 130, stderr
    assert "Traceback" not in stderr and "KeyboardInterrupt" not in stderr, stderr
    lines = stderr.splitlines()
    assert len(lines) == 1 and "not done (interrupted)" in lines[0], stderr
