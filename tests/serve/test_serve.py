"""mirl serve through the running server: a real `mirl serve` on a loopback port it picks,
asked over HTTP as a IIIF viewer asks it. Every image is compared with a reference made here
from the rows `mirl convert` writes (PBM), cut, box-filtered, mirrored and turned with numpy."""

import http.client
import io
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time

import numpy as np
import pytest
from PIL import Image

SOURCE = os.environ.get("MIRL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
SAMPLE = os.path.join(SOURCE, "examples", "sample.mirl")


@pytest.fixture(scope="session")
def tool():
    path = os.environ.get("MIRL_TOOL")
    if not path:
        pytest.skip("MIRL_TOOL names the mirl tool (CTest sets it)")
    return path


def read_pbm(path):
    """A P4 file as a bool array, True for white."""
    with open(path, "rb") as f:
        data = f.read()
    fields = data.split(maxsplit=3)
    assert fields[0] == b"P4"
    width, height = int(fields[1]), int(fields[2])
    packed = np.frombuffer(fields[3], dtype=np.uint8)[: height * ((width + 7) // 8)]
    bits = np.unpackbits(packed.reshape(height, (width + 7) // 8), axis=1)[:, :width]
    return bits == 0


def write_pbm(path, white):
    height, width = white.shape
    packed = np.packbits(~white, axis=1)
    with open(path, "wb") as f:
        f.write(b"P4\n%d %d\n" % (width, height))
        f.write(packed.tobytes())


def convert_rows(tool, mirl, tmp):
    """The page as mirl convert gives it (a damaged page too: exit status 3)."""
    out = os.path.join(tmp, os.path.basename(mirl) + ".pbm")
    done = subprocess.run([tool, "convert", "-q", mirl, "-o", out], capture_output=True)
    assert done.returncode in (0, 3), done.stderr
    return read_pbm(out)


class Server:
    def __init__(self, tool, root, log, *args):
        self.log = log
        self.stderr = open(log, "wb")
        self.process = subprocess.Popen(
            [tool, "serve", root, "--port", "0", *args], stdout=subprocess.DEVNULL, stderr=self.stderr
        )
        deadline = time.monotonic() + 20
        self.port = None
        while self.port is None:
            assert self.process.poll() is None, self.text()
            found = re.search(r"listening on http://127\.0\.0\.1:(\d+)/", self.text())
            if found:
                self.port = int(found.group(1))
            elif time.monotonic() > deadline:
                raise AssertionError("the server did not start: " + self.text())
            else:
                time.sleep(0.02)

    def text(self):
        with open(self.log, "r", errors="replace") as f:
            return f.read()

    def request(self, target, method="GET", headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        connection.request(method, target, headers=headers or {})
        response = connection.getresponse()
        body = response.read()
        connection.close()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, body

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        status = self.process.wait(timeout=30)
        self.stderr.close()
        return status


@pytest.fixture(scope="module")
def archive(tool, tmp_path_factory):
    """A document of three pages (one of them not MIRL), a damaged page, links inside and out."""
    root = tmp_path_factory.mktemp("archive")
    outside = tmp_path_factory.mktemp("outside")
    doc = root / "doc"
    doc.mkdir()
    shutil.copy(SAMPLE, doc / "page1.mirl")
    shutil.copy(SAMPLE, doc / "page2.mirl")
    # A small page of its own, so that natural order (page2 before page10) shows.
    small = np.ones((70, 90), dtype=bool)
    small[10:60, 20:30] = False
    small[30:35, :] = False
    write_pbm(str(root / "small.pbm"), small)
    done = subprocess.run([tool, "encode", str(root / "small.pbm"), str(doc / "page10.mirl")],
                          capture_output=True)
    assert done.returncode == 0, done.stderr
    os.remove(root / "small.pbm")
    (doc / "notes.mirl").write_text("not an image\n")
    with open(SAMPLE, "rb") as f:
        data = f.read()
    (root / "cut.mirl").write_bytes(data[: len(data) * 3 // 5])
    shutil.copy(SAMPLE, outside / "secret.mirl")
    (outside / "pages").mkdir()
    shutil.copy(SAMPLE, outside / "pages" / "page.mirl")
    os.symlink(outside / "secret.mirl", root / "leak.mirl")
    os.symlink(outside / "pages", root / "linked")
    os.symlink(doc / "page1.mirl", root / "alias.mirl")
    (root / ".hidden.mirl").write_bytes(data)
    return {"root": str(root), "outside": str(outside)}


@pytest.fixture(scope="module")
def server(tool, archive, tmp_path_factory):
    log = str(tmp_path_factory.mktemp("log") / "serve.log")
    s = Server(tool, archive["root"], log)
    yield s
    # A clean stop (no crash, nothing left for the sanitizers to report) exits with 0.
    assert s.stop() == 0, s.text()[-2000:]


@pytest.fixture(scope="module")
def sample_rows(tool, tmp_path_factory):
    return convert_rows(tool, SAMPLE, str(tmp_path_factory.mktemp("ref")))


# ---- The reference: region, box filter, mirror, turn --------------------------------------


def spans(start, length, count):
    starts = [start + i * length // count for i in range(count)]
    ends = [max(starts[i + 1] if i + 1 < count else start + length, starts[i] + 1) for i in range(count)]
    return np.array(starts), np.array(ends)


def reference(white, region, size, mirror, rotation, quality):
    """The box filter: each output pixel the share of white in its box, rounded; bitonal at
    half. Sums come from a table of running sums."""
    x, y, w, h = region
    ow, oh = size
    table = np.zeros((white.shape[0] + 1, white.shape[1] + 1), dtype=np.int64)
    table[1:, 1:] = np.cumsum(np.cumsum(white.astype(np.int64), axis=0), axis=1)
    x0, x1 = spans(x, w, ow)
    y0, y1 = spans(y, h, oh)
    ones = (table[np.ix_(y1, x1)] - table[np.ix_(y0, x1)] - table[np.ix_(y1, x0)]
            + table[np.ix_(y0, x0)])
    area = np.outer(y1 - y0, x1 - x0)
    if quality == "gray":
        out = ((255 * ones + area // 2) // area).astype(np.uint8)
    else:
        out = np.where(2 * ones >= area, 255, 0).astype(np.uint8)
    if mirror:
        out = out[:, ::-1]
    return np.rot90(out, k=-(rotation // 90))


def picture(body):
    image = Image.open(io.BytesIO(body))
    image.load()
    return image, np.array(image.convert("L"))


# ---- Every form of the parameters ------------------------------------------------------------

# region, size, rotation, quality.format -> the region in pixels and the size it is scaled to
# (before turning). The sample is 1700 x 2200.
FORMS = [
    ("full", "max", "0", "default.png", (0, 0, 1700, 2200), (1700, 2200)),
    ("square", "max", "0", "bitonal.png", (0, 250, 1700, 1700), (1700, 1700)),
    ("100,200,300,400", "max", "0", "default.png", (100, 200, 300, 400), (300, 400)),
    ("1500,2000,500,500", "max", "0", "default.png", (1500, 2000, 200, 200), (200, 200)),
    ("pct:10,20,30,40", "max", "0", "gray.png", (170, 440, 510, 880), (510, 880)),
    ("full", "400,", "0", "gray.png", (0, 0, 1700, 2200), (400, 518)),
    ("full", ",300", "0", "bitonal.png", (0, 0, 1700, 2200), (232, 300)),
    ("full", "pct:25", "0", "gray.png", (0, 0, 1700, 2200), (425, 550)),
    ("full", "300,200", "0", "default.png", (0, 0, 1700, 2200), (300, 200)),
    ("full", "!300,300", "0", "gray.png", (0, 0, 1700, 2200), (232, 300)),
    ("0,0,512,512", "256,256", "0", "gray.png", (0, 0, 512, 512), (256, 256)),
    ("100,200,300,400", "^600,", "0", "default.png", (100, 200, 300, 400), (600, 800)),
    ("100,200,300,400", "^,1000", "0", "gray.png", (100, 200, 300, 400), (750, 1000)),
    ("100,200,300,400", "^pct:150", "0", "bitonal.png", (100, 200, 300, 400), (450, 600)),
    ("100,200,300,400", "^450,500", "0", "gray.png", (100, 200, 300, 400), (450, 500)),
    ("100,200,300,400", "^!900,900", "0", "default.png", (100, 200, 300, 400), (675, 900)),
    ("100,200,300,400", "^max", "0", "default.png", (100, 200, 300, 400), (3547, 4729)),
    ("0,0,900,700", "450,", "90", "default.png", (0, 0, 900, 700), (450, 350)),
    ("0,0,900,700", "450,", "180", "gray.png", (0, 0, 900, 700), (450, 350)),
    ("0,0,900,700", "450,", "270", "bitonal.png", (0, 0, 900, 700), (450, 350)),
    ("0,0,900,700", "450,", "!0", "gray.png", (0, 0, 900, 700), (450, 350)),
    ("0,0,900,700", "450,", "!90", "default.png", (0, 0, 900, 700), (450, 350)),
    ("0,0,900,700", "450,", "!180", "bitonal.png", (0, 0, 900, 700), (450, 350)),
    ("0,0,900,700", "450,", "!270", "gray.png", (0, 0, 900, 700), (450, 350)),
    ("0,0,900,700", "450,", "360", "default.png", (0, 0, 900, 700), (450, 350)),
    ("full", "pct:20", "0", "default.tif", (0, 0, 1700, 2200), (340, 440)),
    ("full", "pct:20", "90", "gray.tif", (0, 0, 1700, 2200), (340, 440)),
    ("full", "pct:20", "0", "bitonal.tif", (0, 0, 1700, 2200), (340, 440)),
    ("full", "pct:20", "0", "gray.jpg", (0, 0, 1700, 2200), (340, 440)),
    ("0,0,512,512", "max", "!90", "default.jpg", (0, 0, 512, 512), (512, 512)),
]


@pytest.mark.parametrize("region,size,rotation,qf,rect,scaled", FORMS)
def test_every_form_matches_the_rows_of_mirl_convert(server, sample_rows, region, size, rotation,
                                                     qf, rect, scaled):
    quality, fmt = qf.split(".")
    status, headers, body = server.request(f"/iiif/3/doc%2Fpage1/{region}/{size}/{rotation}/{qf}")
    assert status == 200, body
    assert headers["content-type"] == {"png": "image/png", "jpg": "image/jpeg", "tif": "image/tiff"}[fmt]
    mirror = rotation.startswith("!")
    turn = int(rotation.lstrip("!")) % 360
    want = reference(sample_rows, rect, scaled, mirror, turn, quality)
    image, got = picture(body)
    assert got.shape == want.shape
    if fmt == "jpg":
        # Grey JPEG of sharp black and white edges: small errors everywhere, none gross on average.
        assert image.mode == "L"
        assert np.abs(got.astype(int) - want.astype(int)).mean() < 6
    elif quality == "gray":
        assert image.mode == "L"
        assert np.abs(got.astype(int) - want.astype(int)).max() <= 1
    else:
        # Bitonal output is one bit a pixel: PNG mode 1, TIFF Group 4.
        assert image.mode == "1"
        if fmt == "tif":
            assert image.info.get("compression") == "group4"
        assert np.array_equal(got, want)


def test_canonical_and_profile_links(server):
    status, headers, _ = server.request("/iiif/3/doc%2Fpage1/0,0,1700,2200/850,/0/bitonal.png")
    assert status == 200
    assert '<http://iiif.io/api/image/3/level2.json>;rel="profile"' in headers["link"]
    canonical = re.search(r"<([^>]*)>;rel=\"canonical\"", headers["link"]).group(1)
    assert canonical.endswith("/iiif/3/doc%2Fpage1/full/850,1100/0/default.png")


# ---- info.json, the base URI, CORS ---------------------------------------------------------


def test_info_json_describes_the_page_and_its_tiles(server):
    status, headers, body = server.request("/iiif/3/doc%2Fpage1/info.json")
    assert status == 200
    assert headers["content-type"] == 'application/ld+json;profile="http://iiif.io/api/image/3/context.json"'
    assert headers["access-control-allow-origin"] == "*"
    info = json.loads(body)
    assert info["@context"][-1] == "http://iiif.io/api/image/3/context.json"
    assert info["id"] == f"http://127.0.0.1:{server.port}/iiif/3/doc%2Fpage1"
    assert (info["type"], info["protocol"], info["profile"]) == (
        "ImageService3", "http://iiif.io/api/image", "level2")
    assert (info["width"], info["height"]) == (1700, 2200)
    assert info["maxArea"] <= info["maxWidth"] * info["maxHeight"]
    assert info["tiles"] == [{"width": 512, "height": 512, "scaleFactors": [1, 2, 4, 8]}]
    assert {"width": 1700, "height": 2200} in info["sizes"]
    assert {"width": 213, "height": 275} in info["sizes"]
    assert set(info["extraQualities"]) == {"bitonal", "gray"}
    assert info["extraFormats"] == ["tif"] and info["preferredFormats"] == ["png"]
    assert info["mirl:complete"] is True and "mirl:damage" not in info
    # Every size it lists is served at that size.
    for size in info["sizes"][:2]:
        status, _, png = server.request(f"/iiif/3/doc%2Fpage1/full/{size['width']},{size['height']}/0/default.png")
        assert status == 200 and picture(png)[0].size == (size["width"], size["height"])

    status, headers, _ = server.request("/iiif/3/doc%2Fpage1/info.json", headers={"Accept": "application/json"})
    assert status == 200 and headers["content-type"] == "application/json"


def test_base_uri_redirects_to_info_json(server):
    status, headers, _ = server.request("/iiif/3/doc%2Fpage1")
    assert status == 303
    assert headers["location"] == f"http://127.0.0.1:{server.port}/iiif/3/doc%2Fpage1/info.json"


def test_cors_on_every_response_and_preflight(server):
    for target in ["/iiif/3/doc%2Fpage1/info.json", "/iiif/3/nothing/info.json", "/", "/nowhere"]:
        _, headers, _ = server.request(target)
        assert headers["access-control-allow-origin"] == "*"
    status, headers, _ = server.request("/iiif/3/doc%2Fpage1/info.json", method="OPTIONS",
                                        headers={"Origin": "http://viewer.example",
                                                 "Access-Control-Request-Method": "GET"})
    assert status == 204 and "GET" in headers["access-control-allow-methods"]


def test_head_answers_without_a_body(server):
    status, headers, body = server.request("/iiif/3/doc%2Fpage1/full/100,/0/default.png", method="HEAD")
    assert status == 200 and body == b"" and headers["content-type"] == "image/png"


# ---- Errors --------------------------------------------------------------------------------

ERRORS = [
    ("/iiif/3/doc%2Fpage1/0,0,0,10/max/0/default.png", 400),
    ("/iiif/3/doc%2Fpage1/abc/max/0/default.png", 400),
    ("/iiif/3/doc%2Fpage1/1,2,3/max/0/default.png", 400),
    ("/iiif/3/doc%2Fpage1/-1,0,10,10/max/0/default.png", 400),
    ("/iiif/3/doc%2Fpage1/1700,0,10,10/max/0/default.png", 400),
    ("/iiif/3/doc%2Fpage1/pct:0,0,0,5/max/0/default.png", 400),
    ("/iiif/3/doc%2Fpage1/pct:100,0,5,5/max/0/default.png", 400),
    ("/iiif/3/doc%2Fpage1/full/0,/0/default.png", 400),
    ("/iiif/3/doc%2Fpage1/full/1701,/0/default.png", 400),
    ("/iiif/3/doc%2Fpage1/full/,2201/0/default.png", 400),
    ("/iiif/3/doc%2Fpage1/full/pct:101/0/default.png", 400),
    ("/iiif/3/doc%2Fpage1/full/pct:0/0/default.png", 400),
    ("/iiif/3/doc%2Fpage1/full/!100/0/default.png", 400),
    ("/iiif/3/doc%2Fpage1/full/!100,/0/default.png", 400),
    ("/iiif/3/doc%2Fpage1/full/,/0/default.png", 400),
    ("/iiif/3/doc%2Fpage1/full/1e3,/0/default.png", 400),
    ("/iiif/3/doc%2Fpage1/full/^4000,/0/default.png", 400),  # over maxArea
    ("/iiif/3/doc%2Fpage1/full/^9000,/0/default.png", 400),  # over maxWidth
    ("/iiif/3/doc%2Fpage1/full/max/45/default.png", 501),
    ("/iiif/3/doc%2Fpage1/full/max/361/default.png", 400),
    ("/iiif/3/doc%2Fpage1/full/max/-90/default.png", 400),
    ("/iiif/3/doc%2Fpage1/full/max/!/default.png", 400),
    ("/iiif/3/doc%2Fpage1/full/max/0/color.png", 400),
    ("/iiif/3/doc%2Fpage1/full/max/0/default.webp", 400),
    ("/iiif/3/doc%2Fpage1/full/max/0/default", 400),
    ("/iiif/3/doc%2Fpage%zz/info.json", 400),
    ("/iiif/3/doc%2Fpage7/info.json", 404),
    ("/iiif/3/doc%2Fnotes/info.json", 404),  # not a MIRL file
    ("/iiif/3/doc%2Fnotes/full/max/0/default.png", 404),
    ("/iiif/manifest/nothing", 404),
    ("/view/doc%2Fnotes", 404),
    ("/elsewhere", 404),
]


@pytest.mark.parametrize("target,status", ERRORS)
def test_errors_have_their_status_and_a_one_line_reason(server, target, status):
    got, headers, body = server.request(target)
    assert got == status
    assert headers["content-type"].startswith("text/plain")
    text = body.decode()
    assert text.endswith("\n") and text.count("\n") == 1 and len(text.strip()) > 5


def test_other_methods_are_refused(server):
    status, headers, _ = server.request("/iiif/3/doc%2Fpage1/info.json", method="POST")
    assert status == 405 and "GET" in headers["allow"]


# ---- Traversal -----------------------------------------------------------------------------

TRAVERSALS = [
    "..%2Foutside%2Fsecret",
    "%2E%2E%2Foutside%2Fsecret",
    "%2e%2e%2f%2e%2e%2fetc%2fpasswd",
    "doc%2F..%2F..%2Foutside%2Fsecret",
    "doc%2F.%2Fpage1",
    "doc%2F%2Fpage1",
    "%2Fetc%2Fpasswd",
    "{outside}%2Fsecret",
    "doc%5Cpage1",
    "..%5C..%5Cetc%5Cpasswd",
    "doc%2Fpage1%00",
    "doc%00%2Fpage1",
    "%252e%252e%252foutside%252fsecret",
    "leak",
    "linked%2Fpage",
    "linked",
    "%2Ehidden",
    "doc/../../outside/secret",
    "doc/%2E%2E/%2E%2E/outside/secret",
]


@pytest.mark.parametrize("form", TRAVERSALS)
def test_identifiers_never_reach_outside_the_root(server, archive, form):
    identifier = form.replace("{outside}", archive["outside"].replace("/", "%2F"))
    for target in [f"/iiif/3/{identifier}/info.json", f"/iiif/3/{identifier}/full/max/0/default.png",
                   f"/view/{identifier}", f"/iiif/manifest/{identifier}"]:
        status, _, body = server.request(target)
        assert status in (400, 404), target
        assert b"\x89PNG" not in body and b"ImageService3" not in body


def test_a_link_that_stays_inside_serves(server):
    status, _, body = server.request("/iiif/3/alias/info.json")
    assert status == 200 and json.loads(body)["width"] == 1700


# ---- Conditional requests ------------------------------------------------------------------


def test_conditional_requests(server, archive):
    tile = "/iiif/3/doc%2Fpage2/0,0,512,512/max/0/default.png"
    status, headers, body = server.request(tile)
    assert status == 200
    etag, modified = headers["etag"], headers["last-modified"]
    assert "max-age" in headers["cache-control"]
    for condition in [{"If-None-Match": etag}, {"If-None-Match": '"other", ' + etag},
                      {"If-None-Match": "*"}, {"If-Modified-Since": modified}]:
        status, headers304, again = server.request(tile, headers=condition)
        assert status == 304 and again == b"", condition
        assert headers304["etag"] == etag and headers304["access-control-allow-origin"] == "*"
    for condition in [{"If-None-Match": '"other"'},
                      {"If-Modified-Since": "Mon, 01 Jan 2001 00:00:00 GMT"}]:
        status, _, again = server.request(tile, headers=condition)
        assert status == 200 and again == body, condition
    # A new version of the file is a new entity.
    page = os.path.join(archive["root"], "doc", "page2.mirl")
    later = os.stat(page).st_mtime + 10
    os.utime(page, (later, later))
    status, headers, again = server.request(tile, headers={"If-None-Match": etag})
    assert status == 200 and headers["etag"] != etag and again == body


# ---- Documents -----------------------------------------------------------------------------


def test_manifest_has_a_canvas_per_page_in_natural_order(server):
    status, headers, body = server.request("/iiif/manifest/doc")
    assert status == 200 and headers["content-type"].startswith("application/ld+json")
    manifest = json.loads(body)
    assert manifest["@context"] == "http://iiif.io/api/presentation/3/context.json"
    assert manifest["type"] == "Manifest"
    assert manifest["id"] == f"http://127.0.0.1:{server.port}/iiif/manifest/doc"
    canvases = manifest["items"]
    assert [c["label"]["none"][0] for c in canvases] == ["page1", "page2", "page10"]
    for canvas in canvases:
        assert canvas["type"] == "Canvas"
        painting = canvas["items"][0]["items"][0]
        assert painting["motivation"] == "painting" and painting["target"] == canvas["id"]
        service = painting["body"]["service"][0]
        assert service["type"] == "ImageService3" and service["profile"] == "level2"
        status, _, info = server.request(service["id"].split(str(server.port), 1)[1] + "/info.json")
        info = json.loads(info)
        assert (canvas["width"], canvas["height"]) == (info["width"], info["height"])
    assert (canvases[2]["width"], canvases[2]["height"]) == (90, 70)
    for canvas in canvases:
        thumbnail = canvas["thumbnail"][0]["id"].split(str(server.port), 1)[1]
        status, _, jpeg = server.request(thumbnail)
        assert status == 200 and max(picture(jpeg)[0].size) <= 200


def test_index_lists_documents_with_thumbnails_and_viewer_links(server):
    status, headers, body = server.request("/")
    assert status == 200 and headers["content-type"].startswith("text/html")
    html = body.decode()
    assert "3 pages" in html and "/iiif/manifest/doc" in html and "/view/doc%2Fpage1" in html
    assert "leak" not in html and "secret" not in html and "hidden" not in html
    thumbnail = re.search(r'src="(/iiif/3/doc%2Fpage1/[^"]*)"', html).group(1)
    status, _, png = server.request(thumbnail)
    assert status == 200 and max(picture(png)[0].size) <= 200


def test_viewer_page(server):
    status, headers, body = server.request("/view/doc%2Fpage1")
    assert status == 200 and headers["content-type"].startswith("text/html")
    html = body.decode()
    info = f"http://127.0.0.1:{server.port}/iiif/3/doc%2Fpage1/info.json"
    if "openseadragon.min.js" in html:
        assert json.dumps(info) in html
        status, _, script = server.request("/assets/openseadragon/openseadragon.min.js")
        assert status == 200 and b"OpenSeadragon" in script
    else:
        assert "not installed" in html and info in html
    status, _, _ = server.request("/assets/openseadragon/..%2F..%2Fpackage.json")
    assert status == 404


# ---- A damaged page ------------------------------------------------------------------------


def test_damaged_page_is_served_with_the_rows_its_bytes_determine(tool, server, archive, tmp_path):
    cut = os.path.join(archive["root"], "cut.mirl")
    want = convert_rows(tool, cut, str(tmp_path))
    checked = json.loads(subprocess.run([tool, "info", "--check", "--json", cut],
                                        capture_output=True, text=True).stdout)[0]
    assert checked["check"] == "damaged"
    status, _, body = server.request("/iiif/3/cut/info.json")
    info = json.loads(body)
    assert status == 200 and info["mirl:complete"] is False
    assert info["mirl:damage"] == checked["damage"]
    assert 0 < info["mirl:rowsDecoded"] < 2200
    status, _, body = server.request("/iiif/3/cut/full/max/0/default.png")
    assert status == 200
    assert np.array_equal(picture(body)[1], np.where(want, 255, 0).astype(np.uint8))
    assert want[info["mirl:rowsDecoded"]:].all()


# ---- The log -------------------------------------------------------------------------------


def test_one_log_line_per_request(server):
    server.request("/iiif/3/doc%2Fpage1/full/64,/0/default.png?log-check")
    # The line is written once the answer has gone out.
    deadline = time.monotonic() + 10
    while "log-check" not in server.text() and time.monotonic() < deadline:
        time.sleep(0.02)
    line = [l for l in server.text().splitlines() if "log-check" in l][-1]
    assert re.fullmatch(r"GET /iiif/3/doc%2Fpage1/full/64,/0/default\.png\?log-check 200 \d+ [\d.]+ ms", line)


def test_a_page_wanted_by_many_requests_at_once_is_decoded_once(server, archive, sample_rows):
    folder = os.path.join(archive["root"], "fresh")
    os.mkdir(folder)
    shutil.copy(SAMPLE, os.path.join(folder, "once.mirl"))
    tiles = [(x, y) for x in (0, 512, 1024) for y in (0, 512, 1024, 1536)]
    answers = {}
    def fetch(x, y):
        answers[(x, y)] = server.request(f"/iiif/3/fresh%2Fonce/{x},{y},512,512/max/0/default.png")
    workers = [threading.Thread(target=fetch, args=tile) for tile in tiles]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    for (x, y), (status, _, body) in answers.items():
        assert status == 200
        want = reference(sample_rows, (x, y, 512, 512), (512, 512), False, 0, "bitonal")
        assert np.array_equal(picture(body)[1], want)
    decodes = [l for l in server.text().splitlines() if l.startswith("decode ") and "once.mirl" in l]
    assert len(decodes) == 1 and " complete whole " in decodes[0]


# ---- Hostile and idle clients --------------------------------------------------------------


def raw(port, data, timeout=10):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
        except (BrokenPipeError, ConnectionResetError):
            pass  # answered and closed before all of it was sent
        chunks = []
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
        except (ConnectionResetError, socket.timeout):
            pass
        return b"".join(chunks)


def test_malformed_requests_and_idle_clients_leave_the_server_answering(server):
    idle = [socket.create_connection(("127.0.0.1", server.port)) for _ in range(16)]
    slow = socket.create_connection(("127.0.0.1", server.port))
    slow.sendall(b"GET /iiif/3/doc%2Fpage1/info.json HTTP/1.1\r\nHost: x\r\n")
    try:
        hostile = [
            b"GARBAGE\r\n\r\n",
            b"GET " + b"/a" * 6000 + b" HTTP/1.1\r\nHost: x\r\n\r\n",
            b"GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + b"y" * 20000 + b"\r\n\r\n",
            b"GET / HTTP/1.1\r\n" + b"".join(b"X-%d: 1\r\n" % i for i in range(500)) + b"\r\n",
            b"GET /iiif/3/doc%2Fpage1/info.json HTTP/1.1\r\nHost: <script>\r\n\r\n",
            b"GET /iiif/3/\x00/info.json HTTP/1.1\r\nHost: x\r\n\r\n",
            b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\nabc",
            bytes(range(256)) * 4,
        ]
        for data in hostile:
            answer = raw(server.port, data)
            assert answer == b"" or re.match(rb"HTTP/1\.1 [1234]\d\d ", answer), answer[:80]
            assert b"<script>" not in answer
        status, _, body = server.request("/iiif/3/doc%2Fpage1/full/100,/0/default.png")
        assert status == 200 and picture(body)[0].size == (100, 129)
    finally:
        for s in idle + [slow]:
            s.close()


@pytest.fixture(scope="module")
def narrow(tool, archive, tmp_path_factory):
    """A server of two threads, at most four connections, two seconds for a request's head."""
    log = str(tmp_path_factory.mktemp("narrow") / "serve.log")
    s = Server(tool, archive["root"], log, "--threads", "2", "--max-connections", "4",
               "--timeout", "2")
    yield s
    assert s.stop() == 0, s.text()[-2000:]


def test_a_flood_of_header_lines_is_cut_off(narrow):
    with socket.create_connection(("127.0.0.1", narrow.port), timeout=20) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
        line = b"X-Flood: " + b"y" * 90 + b"\r\n"
        sent = 0
        try:
            while sent < 200_000_000:
                s.sendall(line * 10000)
                sent += 1_000_000
        except (BrokenPipeError, ConnectionResetError):
            pass
        assert sent < 200_000_000
        try:
            answer = s.recv(100)
        except ConnectionResetError:
            answer = b""
    assert answer == b"" or answer.startswith(b"HTTP/1.1 431 ")
    assert "the request's head is too large" in narrow.text()
    status, _, _ = narrow.request("/iiif/3/doc%2Fpage1/info.json")
    assert status == 200


def test_a_request_sent_a_byte_at_a_time_is_cut_off(narrow):
    with socket.create_connection(("127.0.0.1", narrow.port), timeout=20) as s:
        try:
            for byte in b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"z" * 200:
                s.send(bytes([byte]))
                time.sleep(0.1)
        except (BrokenPipeError, ConnectionResetError):
            pass
        answer = s.recv(100)
    assert answer.startswith(b"HTTP/1.1 408 ")


def test_idle_connections_give_way_and_too_many_are_refused(narrow):
    # Two idle connections hold both threads; a third waits, and the idle ones give way.
    idle = [socket.create_connection(("127.0.0.1", narrow.port)) for _ in range(2)]
    try:
        time.sleep(0.2)
        status, _, _ = narrow.request("/iiif/3/doc%2Fpage1/info.json")
        assert status == 200
        assert "idle while others wait" in narrow.text()
    finally:
        for s in idle:
            s.close()
    # Past four connections at once, the next is answered 503 at once, before it asks. (The
    # connection of the request above may still be closing on the server's side: a held one
    # can be the one refused, and then the next extra one is.)
    time.sleep(0.3)
    held = [socket.create_connection(("127.0.0.1", narrow.port)) for _ in range(4)]
    try:
        time.sleep(0.2)
        answers = []
        for _ in range(2):
            with socket.create_connection(("127.0.0.1", narrow.port), timeout=10) as s:
                answers.append(s.recv(100))
            if answers[-1].startswith(b"HTTP/1.1 503 "):
                break
        assert answers[-1].startswith(b"HTTP/1.1 503 "), answers
    finally:
        for s in held:
            s.close()


# ---- A page too big for the cache ----------------------------------------------------------


@pytest.fixture(scope="module")
def big(tool, tmp_path_factory):
    """A 4000 x 3000 page (1.5 MB packed) served with a cache of 1 MB: kept as reduced levels."""
    root = tmp_path_factory.mktemp("big")
    rng = np.random.default_rng(27)
    white = np.ones((3000, 4000), dtype=bool)
    for _ in range(300):
        x, y = rng.integers(0, 3900), rng.integers(0, 2900)
        white[y:y + rng.integers(3, 100), x:x + rng.integers(3, 100)] = False
    white[::37, :] = False
    write_pbm(str(root / "big.pbm"), white)
    done = subprocess.run([tool, "encode", str(root / "big.pbm"), str(root / "big.mirl")], capture_output=True)
    assert done.returncode == 0, done.stderr
    os.remove(root / "big.pbm")
    s = Server(tool, str(root), str(root / "serve.log"), "--cache-mb", "1")
    yield s, white
    if s.process.poll() is None:
        s.stop()


BIG_FORMS = [
    # Aligned on the level of factor 8: exact.
    ("0,0,2048,2048", "256,", "gray", 0),
    ("0,0,4096,4096", "500,", "default", 0),
    # Finer than any level: a decode that keeps the region's rows.
    ("1000,1000,512,512", "max", "default", 0),
    ("3584,2560,512,512", "256,", "gray", 0),
    # Not on the level's grid: boxes of 10 x 10 pixels made of level pixels of 8 x 8, weighted
    # by their share of each box; most pixels exact, the rest off by a share of a level pixel.
    ("full", "!400,400", "gray", 6),
]


@pytest.mark.parametrize("region,size,quality,tolerance", BIG_FORMS)
def test_page_too_big_for_the_cache(big, region, size, quality, tolerance):
    s, white = big
    status, _, body = s.request(f"/iiif/3/big/{region}/{size}/0/{quality}.png")
    assert status == 200, body
    got = picture(body)[1]
    if region == "full":
        rect = (0, 0, 4000, 3000)
    else:
        x, y, w, h = map(int, region.split(","))
        rect = (x, y, min(w, 4000 - x), min(h, 3000 - y))
    scaled = got.shape[1], got.shape[0]
    want = reference(white, rect, scaled, False, 0, "gray" if quality == "gray" else "bitonal")
    diff = np.abs(got.astype(int) - want.astype(int))
    if tolerance == 0:
        assert diff.max() <= (1 if quality == "gray" else 0)
    else:
        assert np.median(diff) == 0 and diff.mean() < tolerance


# ---- Stopping -------------------------------------------------------------------------------


def test_sigterm_finishes_the_requests_in_flight(big):
    s, white = big
    answers = []
    # A full-resolution region of the big page needs a decode of the file: long enough to be
    # in flight when the signal comes.
    worker = threading.Thread(target=lambda: answers.append(
        s.request("/iiif/3/big/0,2000,4000,1000/max/0/default.png")))
    worker.start()
    time.sleep(0.05)
    assert s.stop() == 0
    worker.join(timeout=60)
    assert answers and answers[0][0] == 200
    assert picture(answers[0][2])[0].size == (4000, 1000)
    assert "stopping" in s.text()
