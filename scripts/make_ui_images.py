#!/usr/bin/python3
"""Draws the editor page's images into UI/img (needs Pillow). The files are committed; run this
only to change the artwork."""
import os
import random
import sys

from PIL import Image, ImageDraw, ImageFilter

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "UI", "img")
os.makedirs(out, exist_ok=True)
random.seed(7)


def path(name):
    return os.path.join(out, name)


def clear(w, h):
    return Image.new("RGBA", (w, h), (0, 0, 0, 0))


# Glow behind a selected group button.
im = clear(290, 237)
d = ImageDraw.Draw(im)
for r in range(110, 0, -2):
    a = int(200 * (1 - r / 110) ** 1.5)
    d.ellipse((145 - r * 1.3, 118 - r, 145 + r * 1.3, 118 + r), fill=(235, 25, 4, a))
im.save(path("button_on.png"), optimize=True)


def bypass(lit, demo):
    im = Image.new("RGB", (145, 236), (32, 34, 36))
    d = ImageDraw.Draw(im)
    d.rounded_rectangle((8, 8, 137, 228), radius=14, fill=(58, 60, 62), outline=(96, 98, 100), width=3)
    d.rounded_rectangle((30, 30, 115, 206), radius=10, fill=(44, 46, 48))
    d.ellipse((52, 52, 93, 93), fill=(235, 25, 4) if lit else (80, 30, 26))
    if demo:
        d.line((40, 180, 105, 180), fill=(120, 122, 124), width=4)
    return im


bypass(False, False).save(path("bypass.png"))
bypass(True, False).save(path("bypass_on.png"))
bypass(False, True).save(path("bypass_demo.png"))
bypass(True, True).save(path("bypass_on_demo.png"))


def panel(name, shade):
    im = Image.new("RGB", (753, 263), (40, 42, 44))
    d = ImageDraw.Draw(im)
    for x in range(0, 753, 3):
        v = (x * 7) % 9 + shade
        d.line((x, 0, x, 263), fill=(40 + v, 42 + v, 44 + v))
    d.rectangle((0, 0, 752, 262), outline=(90, 92, 94), width=2)
    for i in range(3):
        d.rounded_rectangle((12 + i * 246, 14, 246 + i * 246, 248), radius=4, fill=(150, 152, 154))
    im.save(path(name), optimize=True)


panel("sphere.png", 0)
panel("contour.png", 3)

im = clear(118, 117)
d = ImageDraw.Draw(im)
d.ellipse((9, 9, 109, 108), fill=(255, 40, 10, 255))
d.ellipse((30, 28, 62, 58), fill=(255, 180, 150, 200))
im.save(path("led_on.png"))

im = clear(150, 150)
d = ImageDraw.Draw(im)
d.ellipse((25, 25, 125, 125), fill=(70, 20, 16, 255), outline=(110, 112, 114, 255), width=4)
im.save(path("led.png"))

im = clear(391, 71)
d = ImageDraw.Draw(im)
d.polygon([(10, 60), (35, 10), (60, 60)], outline=(220, 220, 220, 255), width=4)
for i, x in enumerate(range(80, 380, 25)):
    d.rectangle((x, 20 + (i % 3) * 8, x + 12, 55), fill=(200, 200, 200, 230))
im.save(path("logo.png"))

im = Image.new("L", (700, 450))
im.putdata([random.randint(0, 40) for _ in range(700 * 450)])
im.convert("RGB").save(path("noise.jpg"), quality=70)

im = Image.new("RGB", (512, 320))
pixels = []
for y in range(320):
    for x in range(512):
        v = 170 + int(30 * ((x * 13 + y * 3) % 17) / 17) + random.randint(-12, 12)
        pixels.append((v, v, v + 4))
im.putdata(pixels)
im.filter(ImageFilter.GaussianBlur(1)).save(path("stainless_steel.jpg"), quality=80)
