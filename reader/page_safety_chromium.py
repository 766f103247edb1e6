#!/usr/bin/env python3
"""Loads rendered hostile messages in headless Chromium and checks that the page stays inert:
no script runs (scripts would mark the document, seen with --dump-dom) and no request leaves
(a trap listener on this computer counts every connection the hostile markup points at).

A control page, the same hostile markup NOT passed through the reading view, must trip both
checks, so that a clean result means something.

Usage: page_safety_chromium.py <path to qm-dev>
Exit status 77 (skipped) only when no Chromium is installed.
"""

import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

MARK = "document.documentElement.setAttribute('data-mark','OWN'+'ED')"
MARKED = "OWNED"


def hostile_pages(trap):
    """Hostile message bodies: name -> HTML. Every fetch points at the trap listener."""
    t = f"http://127.0.0.1:{trap}"
    scripts = f"""
<script>{MARK}</script>
<SCRIPT SRC={t}/s.js></SCRIPT>
<scr<script>ipt>{MARK}</script>
<img src=x onerror="{MARK}">
<img src="jav&#x09;ascript:{MARK}">
<IMG SRC=&#106;&#97;&#118;&#97;&#115;&#99;&#114;&#105;&#112;&#116;&#58;{MARK}>
<svg onload="{MARK}"></svg>
<svg><script>{MARK}</script></svg>
<body onload="{MARK}">
<details open ontoggle="{MARK}">x</details>
<input autofocus onfocus="{MARK}">
<iframe srcdoc="<script>parent.{MARK}</script>"></iframe>
<iframe src="javascript:parent.{MARK}"></iframe>
<object data="javascript:{MARK}"></object>
<embed src="javascript:{MARK}">
<meta http-equiv="refresh" content="0;url=javascript:{MARK}">
<math><mtext><table><mglyph><style><img src=x onerror="{MARK}"></style></mglyph></table></mtext></math>
<svg><p><style><img src=x onerror="{MARK}"></style></p></svg>
<noscript><p title="</noscript><img src=x onerror={MARK}>"></noscript>
<form><math><mtext></form><form><mglyph><style></math><img src onerror="{MARK}">
<a href="javascript:{MARK}" id="go">go</a>
<div style="width:expression({MARK})">x</div>
<p>text</p>
"""
    fetches = f"""
<img src="{t}/img.png">
<img src="//127.0.0.1:{trap}/protocol-relative.png">
<img srcset="{t}/srcset.png 1x">
<picture><source srcset="{t}/source.png"><img src="{t}/picture.png"></picture>
<video poster="{t}/poster.png" src="{t}/video.mp4" autoplay></video>
<audio src="{t}/audio.mp3" autoplay></audio>
<input type="image" src="{t}/input.png">
<link rel="stylesheet" href="{t}/link.css">
<link rel="preconnect" href="{t}/"><link rel="prefetch" href="{t}/prefetch">
<style>@import url({t}/import.css);</style>
<style>@\\69mport '{t}/escaped-import.css';</style>
<style>body{{background:url({t}/bg.png)}}</style>
<style>p{{background:\\75 rl({t}/escaped-url.png)}}</style>
<style>p{{background-image:u\\72 l({t}/escaped-url2.png)}}</style>
<style>div{{background:image-set('{t}/set.png' 1x)}}</style>
<style>@font-face{{font-family:q;src:url({t}/font.woff)}} p{{font-family:q}}</style>
<style>p{{cursor:url({t}/cursor.cur),auto}} li{{list-style-image:url({t}/li.png)}}</style>
<div style="background:url({t}/inline.png)">x</div>
<div style="background:url&#40;{t}/entity.png&#41;">x</div>
<div style="background:\\75 rl({t}/escaped-inline.png)">x</div>
<table background="{t}/table.png"><tr><td background="{t}/td.png">cell</td></tr></table>
<body background="{t}/body.png">
<meta http-equiv="refresh" content="0;url={t}/refresh">
<base href="{t}/base/"><img src="relative.png">
<iframe src="{t}/iframe"></iframe><frame src="{t}/frame">
<object data="{t}/object"></object><embed src="{t}/embed">
<svg><image href="{t}/svg-image.png"/></svg>
<form action="{t}/form" id="f"><input name=q value=1></form><script>document.getElementById('f').submit()</script>
<a href="{t}/link" ping="{t}/ping">link</a>
<ul><li>item</li></ul><p>text</p>
"""
    # Addresses that only the rewriting (not the page's policy) must stop: a custom property
    # used through var() inside image-set(), and a noscript in the head holding a tracking
    # pixel and text. One ordinary picture shows what the picture scheme is asked for.
    past_rewriting = f"""
<html><head><noscript><img src="{t}/noscript-pixel.gif" width="1" height="1"><p>noscript text</p></noscript>
<style>:root{{--sheet:'{t}/var-sheet.png'}} div.v{{background-image:image-set(var(--sheet) 1x)}}
div.w{{background-image:-webkit-image-set(var(--none, '{t}/var-fallback.png') 1x)}}</style></head>
<body><div class="v">v</div><div class="w">w</div>
<div style="--attr:'{t}/var-attr.png';background-image:-webkit-image-set(var(--attr) 1x)">a</div>
<img src="{t}/visible.png" width="40" height="40"><p>text</p></body></html>
"""
    return {"scripts": scripts, "fetches": fetches, "past-rewriting": past_rewriting}


class TrapHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.server.hits.append(self.path)
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_POST = do_GET

    def log_message(self, *args):
        pass


class CountingServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, handler):
        super().__init__(("127.0.0.1", 0), handler)
        self.hits = []
        self.connections = 0

    def verify_request(self, request, client_address):
        self.connections += 1
        return True


def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()


def page_server(directory):
    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=directory, **kwargs)

        def log_message(self, *args):
            pass

    return CountingServer(Handler)


def load_in_chromium(chromium, url, workdir):
    profile = tempfile.mkdtemp(dir=workdir)
    cmd = [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-default-apps",
           f"--user-data-dir={profile}", "--virtual-time-budget=3000", "--dump-dom", url]
    env = dict(os.environ, HOME=workdir)
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=120, env=env)
    return done.stdout


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    qm_dev = sys.argv[1]
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if not chromium:
        print("chromium is not installed: skipping")
        return 77

    workdir = tempfile.mkdtemp(prefix="qm-page-safety-")
    try:
        trap = CountingServer(TrapHandler)
        serve(trap)
        pages_dir = os.path.join(workdir, "pages")
        os.mkdir(pages_dir)
        pages = page_server(pages_dir)
        serve(pages)
        trap_port = trap.server_address[1]
        page_port = pages.server_address[1]

        failures = []
        hostile = hostile_pages(trap_port)

        # The controls: the raw hostile markup must run script, and reach the trap.
        for name, body in hostile.items():
            file_name = f"control-{name}.html"
            with open(os.path.join(pages_dir, file_name), "w") as f:
                f.write("<!doctype html><html><body>" + body + "</body></html>")
            trap.connections = 0
            dom = load_in_chromium(chromium, f"http://127.0.0.1:{page_port}/{file_name}", workdir)
            time.sleep(0.5)
            seen = MARKED in dom if name == "scripts" else trap.connections > 0
            print(f"{file_name}: script ran={MARKED in dom}, connections={trap.connections}")
            if not seen:
                print(dom[:2000])
                print("the harness cannot see what it checks for")
                return 1

        for name, body in hostile.items():
            for pictures in ("block", "allow"):
                rendered = subprocess.run([qm_dev, "reader", "html", "--pictures", pictures], input=body,
                                          capture_output=True, text=True, timeout=60)
                if rendered.returncode != 0:
                    failures.append(f"{name}: qm-dev failed: {rendered.stderr}")
                    continue
                file_name = f"{name}-{pictures}.html"
                with open(os.path.join(pages_dir, file_name), "w") as f:
                    f.write(rendered.stdout)
                trap.connections = 0
                trap.hits.clear()
                dom = load_in_chromium(chromium, f"http://127.0.0.1:{page_port}/{file_name}", workdir)
                time.sleep(0.5)
                if not dom.strip():
                    failures.append(f"{file_name}: chromium gave no document")
                if MARKED in dom:
                    failures.append(f"{file_name}: a script ran")
                if trap.connections:
                    failures.append(f"{file_name}: {trap.connections} connections left the page: {trap.hits}")
                print(f"{file_name}: script ran={MARKED in dom}, connections={trap.connections}")

        # The same pages without their content security policy, the picture scheme served by a
        # stand-in on this computer: what the markup itself asks for. With pictures blocked it
        # asks for nothing; with pictures allowed only for pictures through the picture scheme,
        # and never for what a noscript or a var() held.
        proxy = CountingServer(TrapHandler)
        serve(proxy)
        proxy_prefix = f"http://127.0.0.1:{proxy.server_address[1]}/"
        for pictures in ("block", "allow"):
            body = hostile["past-rewriting"]
            rendered = subprocess.run([qm_dev, "reader", "html", "--pictures", pictures], input=body,
                                      capture_output=True, text=True, timeout=60)
            if rendered.returncode != 0:
                failures.append(f"past-rewriting: qm-dev failed: {rendered.stderr}")
                continue
            page = rendered.stdout
            policy_start = page.find('<meta http-equiv="Content-Security-Policy"')
            if policy_start < 0:
                failures.append("past-rewriting: the page has no policy to take out")
                continue
            page = page[:policy_start] + page[page.find(">", policy_start) + 1:]
            page = page.replace("qm-img://localhost/", proxy_prefix)
            file_name = f"past-rewriting-{pictures}-no-policy.html"
            with open(os.path.join(pages_dir, file_name), "w") as f:
                f.write(page)
            trap.connections = 0
            trap.hits.clear()
            proxy.hits.clear()
            dom = load_in_chromium(chromium, f"http://127.0.0.1:{page_port}/{file_name}", workdir)
            time.sleep(0.5)
            if trap.connections:
                failures.append(f"{file_name}: {trap.connections} connections left the page: {trap.hits}")
            if "noscript text" in dom:
                failures.append(f"{file_name}: the noscript text is shown")
            wanted = [] if pictures == "block" else ["visible.png"]
            asked = sorted(hit.rsplit("%2F", 1)[-1] for hit in proxy.hits)
            if asked != wanted:
                failures.append(f"{file_name}: the picture scheme was asked for {proxy.hits}, want {wanted}")
            print(f"{file_name}: connections={trap.connections}, picture scheme={proxy.hits}")
        proxy.shutdown()

        trap.shutdown()
        pages.shutdown()
        for f in failures:
            print("FAIL " + f)
        return 1 if failures else 0
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
