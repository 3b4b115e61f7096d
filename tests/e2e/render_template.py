#!/usr/bin/env python3
"""Fill the settings page template the way the settings server does, check it, and write or serve the result.

The server replaces plain placeholder names, in a fixed order, by HTML-escaped values, and sends the
page as windows-1251. This script does the same with sample options so that the page can be looked at
in a browser, and it checks the template on the way:

  * it converts to windows-1251, declares that character set, and has no line of 1000 bytes or more;
  * every placeholder appears exactly once, and only where a value belongs (an input's value, a data-on
    attribute, the text of an element), never in an id, a name, a script, a style or a comment;
  * after filling in the fixed order every field shows exactly its own value, hostile values included;
  * the form posts to "/" with "idJpgLvl" first, the token right after it, flags as a hidden 0 followed
    by a checkbox 1, password fields masked; nothing is loaded from elsewhere; no link to the stop address.

Usage:
  render_template.py [--sample typical|empty|hostile] [--offline] [--out FILE]
  render_template.py --serve [--sample ...]     serve it like the settings server on 127.0.0.1:<free port>

Python 3 standard library only.
"""

import argparse
import html
import html.parser
import math
import os
import re
import secrets
import socket
import sys
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
TEMPLATE = os.path.join(ROOT, "share", "ClientHtmlGUI.utf8.htm")
PICTURE = os.path.join(ROOT, "share", "elefant256.jpg")

# The order in which the server replaces them; the token comes last.
ORDER = [
    "idConnectionStateValue", "idJpgLvlValue", "idBlockFlashValue", "idBlockActiveXValue",
    "idBlockBannersValue", "idPortValue", "idTrafficCostValue", "idTotalTrafValue", "idCompressTrafValue",
    "idCompressRatioValue", "idSpentWithoutSvrValue", "idSpentWithSvrValue", "idProffitValue", "idDateValue",
    "idProxyNameValue", "idProxyPortValue", "idProxyLoginValue", "idForbiddenContentValue",
    "idForbiddenUrlsValue", "idChildClientsValue", "idLoginValue", "idMoneyValue", "idAccountStateValue",
    "idAccountStateKindValue", "idMessageValue", "idMessageKindValue", "idFormTokenValue",
]

MASK = "********"
FLAG_FIELDS = ["idBlockFlash", "idBlockActiveX", "idBlockBanners"]
FORM_FIELDS = {
    "idJpgLvl", "idFormToken", "idBlockFlash", "idBlockActiveX", "idBlockBanners", "idPort", "idLogin",
    "idPassword", "idTrafficCost", "idForbiddenContent", "idForbiddenUrls", "idChildClients", "idProxyName",
    "idProxyPort", "idProxyLogin", "idProxyPassword",
}

SAMPLES = {
    "typical": dict(online=True, jpeg=1, flash=True, activex=False, banners=True, port=4321, cost=2.5,
                    total=1610875187.0, compressed=432755097.0, since="09/04/07 12:34:56",
                    proxy_name="proxy.office.local", proxy_port="3128", proxy_login="ivanov",
                    content=["казино", "покер"], urls=["ads.example.ru", "/banners/", "counter.example.com"],
                    clients=["192.168.0.15", "192.168.1.*"], login="1234", money="150",
                    account="Номер счёта для входа в сервис: 1234.", account_kind="",
                    message="Настройки сохранены.", message_kind="good"),
    "empty": dict(online=False, jpeg=2, flash=False, activex=False, banners=False, port=4321, cost=0.0,
                  total=0.0, compressed=0.0, since="01/01/70 03:00:00", proxy_name="", proxy_port="",
                  proxy_login="", content=[], urls=[], clients=[]),
    "hostile": dict(online=True, jpeg=0, flash=False, activex=True, banners=True, port=8080, cost=1234.5678,
                    total=98765432109.0, compressed=1234567.0, since="12/31/37 23:59:59",
                    proxy_name='"><script>alert(1)</script>', proxy_port="3128' onfocus='x",
                    proxy_login="a&amp;b <i>", content=["</textarea><b>bold</b>", "&lt;", "x&y"],
                    urls=["http://ads.example/?a=1&b=2"], clients=["10.0.0.*"], login="7",
                    money="-3", account="<b>x</b>&amp;", account_kind="bad",
                    message="Порт прокси не изменён: «<script>»", message_kind="bad"),
}


def dbl_to_str(value, decimals):
    """The server's DblToStr: cut (not round) to the decimals, then six significant digits."""
    scale = 10 ** decimals
    return "%g" % (math.trunc(value * scale) / scale)


def sample_values(opts, token):
    mb = 1024.0 * 1024.0
    total, comp, cost = opts["total"] / mb, opts["compressed"] / mb, opts["cost"]
    ratio = "1" if opts["compressed"] == 0 else dbl_to_str(opts["total"] / opts["compressed"], 2)
    joined = lambda items: "".join(item + "\n" for item in items if item)
    return {
        "idConnectionStateValue": "сжатие включено" if opts["online"] else "сжатие выключено",
        "idJpgLvlValue": str(opts["jpeg"]),
        "idBlockFlashValue": "1" if opts["flash"] else "0",
        "idBlockActiveXValue": "1" if opts["activex"] else "0",
        "idBlockBannersValue": "1" if opts["banners"] else "0",
        "idPortValue": str(opts["port"]),
        "idTrafficCostValue": dbl_to_str(cost, 2),
        "idTotalTrafValue": dbl_to_str(total, 3),
        "idCompressTrafValue": dbl_to_str(comp, 3),
        "idCompressRatioValue": ratio,
        "idSpentWithoutSvrValue": dbl_to_str(total * cost, 2),
        "idSpentWithSvrValue": dbl_to_str(comp * cost, 2),
        "idProffitValue": dbl_to_str((total - comp) * cost, 2),
        "idDateValue": opts["since"],
        "idProxyNameValue": opts["proxy_name"],
        "idProxyPortValue": opts["proxy_port"],
        "idProxyLoginValue": opts["proxy_login"],
        "idForbiddenContentValue": joined(opts["content"]),
        "idForbiddenUrlsValue": joined(opts["urls"]),
        "idChildClientsValue": joined(opts["clients"]),
        "idLoginValue": opts.get("login", ""),
        "idMoneyValue": opts.get("money", "0"),
        "idAccountStateValue": opts.get("account", "Номер счёта не указан."),
        "idAccountStateKindValue": opts.get("account_kind", "bad"),
        "idMessageValue": opts.get("message", ""),
        "idMessageKindValue": opts.get("message_kind", ""),
        "idFormTokenValue": token,
    }


def fill(template, values):
    """Replace in the server's order. str.replace goes on after each inserted value, as the server must."""
    page = template
    for name in ORDER:
        page = page.replace(name, html.escape(values[name], quote=True))
    return page


class Collector(html.parser.HTMLParser):
    """Records the elements, form controls and text of a page."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.stack, self.elements, self.controls, self.texts, self.comments = [], [], [], [], []
        self.textarea = None

    def handle_starttag(self, tag, attrs):
        attrs = dict((k, v if v is not None else "") for k, v in attrs)
        self.elements.append((tag, attrs))
        if tag in ("input", "textarea", "select", "button"):
            self.controls.append({"tag": tag, "attrs": attrs, "text": ""})
        if tag == "textarea":
            self.textarea = self.controls[-1]
        if tag not in ("input", "meta", "link", "img", "br"):
            self.stack.append(tag)

    def handle_endtag(self, tag):
        if tag == "textarea":
            self.textarea = None
        if tag in self.stack:
            while self.stack.pop() != tag:
                pass

    def handle_data(self, data):
        if self.textarea is not None:
            self.textarea["text"] += data
        self.texts.append((tuple(self.stack), data))

    def handle_comment(self, data):
        self.comments.append(data)


def parse(text):
    collector = Collector()
    collector.feed(text)
    collector.close()
    return collector


def check_template(template):
    """Problems with the template as written; an empty list when it is fine."""
    problems = []
    try:
        raw = template.encode("cp1251")
    except UnicodeEncodeError as err:
        return ["not representable in windows-1251: %r at %d" % (template[err.start:err.end], err.start)]
    for number, line in enumerate(raw.split(b"\n"), 1):
        if len(line) >= 1000:
            problems.append("line %d has %d bytes" % (number, len(line)))
    if not re.search(rb'<meta[^>]+charset=windows-1251', raw[:1024], re.I):
        problems.append("no windows-1251 charset declaration in the first 1024 bytes")

    for name in ORDER:
        count = template.count(name)
        if count != 1:
            problems.append("%s occurs %d times" % (name, count))
    for a in ORDER:
        for b in ORDER:
            if a != b and a in b:
                problems.append("%s is part of %s" % (a, b))

    page = parse(template)
    allowed_attrs = {("input", "value"), ("input", "data-on")}
    for tag, attrs in page.elements:
        for key, value in attrs.items():
            for name in ORDER:
                # The two kinds are words the server picks ("good", "bad" or none), made for a class.
                kind_in_class = key == "class" and name.endswith("KindValue")
                if name in key or (name in value and (tag, key) not in allowed_attrs and not kind_in_class):
                    problems.append("%s inside <%s %s=...>" % (name, tag, key))
            if key in ("src", "href", "action") and not re.match(r"(/(?!/)|data:|#)", value):
                problems.append("external or relative reference <%s %s=%r>" % (tag, key, value))
            if key == "href" and "stop" in value:
                problems.append("a link to the stop address")
    for stack, data in page.texts:
        for name in ORDER:
            if name in data and ("script" in stack or "style" in stack):
                problems.append("%s inside <%s>" % (name, stack[-1]))
    for comment in page.comments:
        for name in ORDER:
            if name in comment:
                problems.append("%s inside a comment" % name)

    problems += check_form(page)
    return problems


def check_form(page):
    problems = []
    forms = [attrs for tag, attrs in page.elements if tag == "form"]
    if len(forms) != 1:
        return ["%d forms, expected one" % len(forms)]
    if forms[0].get("method", "").lower() != "post" or forms[0].get("action") != "/":
        problems.append("the form must post to /")
    named = [c for c in page.controls if c["attrs"].get("name")]
    names = [c["attrs"]["name"] for c in named]
    if names[:2] != ["idJpgLvl", "idFormToken"]:
        problems.append("the form must start with idJpgLvl and idFormToken, starts with %s" % names[:2])
    for c in named:
        name = c["attrs"]["name"]
        if name not in FORM_FIELDS:
            problems.append("unknown field %s" % name)
        for placeholder in ORDER:
            if placeholder in name or placeholder in c["attrs"].get("id", ""):
                problems.append("field %s carries a placeholder in its name or id" % name)
    for flag in FLAG_FIELDS:
        kinds = [(c["attrs"].get("type"), c["attrs"].get("value")) for c in named if c["attrs"]["name"] == flag]
        if kinds != [("hidden", "0"), ("checkbox", "1")]:
            problems.append("%s must be a hidden 0 followed by a checkbox 1, is %s" % (flag, kinds))
    for secret in ("idPassword", "idProxyPassword"):
        found = [c["attrs"] for c in named if c["attrs"]["name"] == secret]
        if not found or found[0].get("type") != "password" or found[0].get("value") != MASK:
            problems.append("%s must be a password field holding the mask" % secret)
        elif found[0].get("autocomplete") != "new-password":
            problems.append("%s must not be filled by the browser" % secret)
    missing = FORM_FIELDS - set(names)
    if missing:
        problems.append("fields missing: %s" % ", ".join(sorted(missing)))
    return problems


def check_filled(filled, values):
    """Every field and text shows exactly its own value after the replacements."""
    problems = []
    page = parse(filled)
    by_name = {}
    for c in page.controls:
        by_name.setdefault(c["attrs"].get("name"), []).append(c)

    def control(name, kind=None):
        found = [c for c in by_name.get(name, []) if kind is None or c["attrs"].get("type") == kind]
        return found[-1] if found else None

    expect_value = {
        "idJpgLvl": "idJpgLvlValue", "idFormToken": "idFormTokenValue", "idPort": "idPortValue",
        "idTrafficCost": "idTrafficCostValue", "idProxyName": "idProxyNameValue",
        "idProxyPort": "idProxyPortValue", "idProxyLogin": "idProxyLoginValue",
    }
    first = control("idJpgLvl", "hidden")
    if first is None or first["attrs"].get("value") != values["idJpgLvlValue"]:
        problems.append("idJpgLvl does not carry the current level")
    for field, placeholder in expect_value.items():
        if field == "idJpgLvl":
            continue
        got = control(field)["attrs"].get("value")
        if got != values[placeholder]:
            problems.append("%s shows %r instead of %r" % (field, got, values[placeholder]))
    for field, placeholder in (("idForbiddenContent", "idForbiddenContentValue"),
                               ("idForbiddenUrls", "idForbiddenUrlsValue"),
                               ("idChildClients", "idChildClientsValue")):
        got = control(field)["text"]
        if got != values[placeholder]:
            problems.append("%s holds %r instead of %r" % (field, got, values[placeholder]))
    for flag, placeholder in (("idBlockFlash", "idBlockFlashValue"), ("idBlockActiveX", "idBlockActiveXValue"),
                              ("idBlockBanners", "idBlockBannersValue")):
        got = control(flag, "checkbox")["attrs"].get("data-on")
        if got != values[placeholder]:
            problems.append("%s is marked %r instead of %r" % (flag, got, values[placeholder]))
    for secret in ("idPassword", "idProxyPassword"):
        if control(secret)["attrs"].get("value") != MASK:
            problems.append("%s lost its mask" % secret)

    text = "".join(data for stack, data in page.texts if "script" not in stack and "style" not in stack)
    for placeholder in ORDER[:1] + ORDER[7:14]:
        if values[placeholder] not in text:
            problems.append("%s (%r) is not shown" % (placeholder, values[placeholder]))
    scripts = "".join(data for stack, data in page.texts if "script" in stack)
    if any(values[p] and values[p] in scripts for p in ORDER[14:20]):
        problems.append("a user value ended up inside the script")
    leftover = [name for name in ORDER if name in filled]
    if leftover:
        problems.append("placeholders left after filling: %s" % ", ".join(leftover))
    return problems


def render(template, sample, online, token):
    opts = dict(SAMPLES[sample])
    if online is not None:
        opts["online"] = online
    values = sample_values(opts, token)
    filled = fill(template, values)
    return filled, values, opts


def decode_body(body):
    """As the server does: %XX becomes a byte, '+' stays, line breaks become '+'."""
    decoded = urllib.parse.unquote_to_bytes(body).decode("cp1251", "replace")
    return decoded.replace("\r", "+").replace("\n", "+")


def apply_post(opts, body, token):
    """A small model of the form processing, enough to see the page change after saving."""
    fields = [piece.split("=") for piece in body.split("&") if piece]
    sent = dict((f[0], f[1] if len(f) > 1 else "") for f in fields if f and f[0])
    if sent.get("idFormToken") != token:
        return "refused: wrong token"
    number = lambda text: int(float(re.match(r"[-+]?[0-9]*\.?[0-9]*", text).group() or 0))
    lists = lambda text: [item for item in text.split("++") if item] if len(text) >= 2 else []
    if sent.get("idJpgLvl"):
        opts["jpeg"] = number(sent["idJpgLvl"])
    for flag, key in (("idBlockFlash", "flash"), ("idBlockActiveX", "activex"), ("idBlockBanners", "banners")):
        if sent.get(flag):
            opts[key] = number(sent[flag]) != 0
    if sent.get("idPort"):
        opts["port"] = number(sent["idPort"])
    if sent.get("idTrafficCost"):
        opts["cost"] = float(re.match(r"[-+]?[0-9]*\.?[0-9]*", sent["idTrafficCost"]).group() or 0)
    for field, key in (("idForbiddenContent", "content"), ("idForbiddenUrls", "urls"),
                       ("idChildClients", "clients")):
        if field in sent:
            opts[key] = lists(sent[field])
    for field, key in (("idProxyName", "proxy_name"), ("idProxyPort", "proxy_port"),
                       ("idProxyLogin", "proxy_login")):
        if field in sent:
            opts[key] = sent[field]
    return "applied"


def serve(template, sample, online, token):
    """One connection at a time, one receive of at most 4096 bytes, HTTP/1.0 answers: like the real server."""
    opts = dict(SAMPLES[sample])
    if online is not None:
        opts["online"] = online
    with open(PICTURE, "rb") as f:
        picture = f.read()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print("serving on http://127.0.0.1:%d/" % listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        with conn:
            request = conn.recv(4096)
            if not request:
                continue
            line = request.split(b"\r\n", 1)[0].decode("latin-1")
            print("%s (%d bytes)" % (line, len(request)), file=sys.stderr, flush=True)
            url = line.split(" ")[1] if line.count(" ") >= 2 else ""
            if "elefant256.jpg" in url:
                conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: \r\n\r\n" + picture)
                continue
            if request.startswith(b"POST"):
                start = request.find(b"idJpgLvl")
                length = re.search(rb"\r\nContent-Length: *([0-9]+)", request, re.I)
                length = int(length.group(1)) if length else 4096
                body = request[start:start + length] if start >= 0 else conn.recv(length)
                text = decode_body(body.decode("latin-1"))
                shown = re.sub(r"((?:idPassword|idProxyPassword|idFormToken)=)[^&]*", r"\1", text)
                print("  body %d bytes: %s" % (len(body), shown), file=sys.stderr, flush=True)
                print("  " + apply_post(opts, text, token), file=sys.stderr, flush=True)
            values = sample_values(opts, token)
            page = fill(template, values).encode("cp1251")
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n" + page)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--template", default=TEMPLATE)
    parser.add_argument("--sample", choices=sorted(SAMPLES), default="typical")
    parser.add_argument("--offline", action="store_true", help="show the service as unreachable")
    parser.add_argument("--out", help="write the filled page (windows-1251) here")
    parser.add_argument("--serve", action="store_true", help="serve the page on a free loopback port")
    args = parser.parse_args()

    with open(args.template, encoding="utf-8") as f:
        template = f.read()
    problems = check_template(template)
    token = secrets.token_hex(16)
    online = False if args.offline else None
    for sample in SAMPLES:
        filled, values, _ = render(template, sample, online, token)
        problems += ["%s sample: %s" % (sample, p) for p in check_filled(filled, values)]
    if problems:
        for problem in problems:
            print("template: " + problem, file=sys.stderr)
        return 1

    filled, _, _ = render(template, args.sample, online, token)
    if args.out:
        with open(args.out, "wb") as f:
            f.write(filled.encode("cp1251"))
        print("wrote %s (%d bytes)" % (args.out, len(filled.encode("cp1251"))))
    else:
        print("template checks passed")
    if args.serve:
        try:
            serve(template, args.sample, online, token)
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
