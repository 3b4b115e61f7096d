#!/usr/bin/python3
"""Driver of bench/picture_classes.sh (see there)."""
import glob
import io
import os
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image, ImageDraw, ImageFont

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service_compression import wallpaper_photos  # noqa: E402

# The wallpapers that are no photographs but paintings, renderings and drawings saved as JPEG: their
# pixels carry JPEG's loss already, so either way is right for them; they are counted apart.
ARTWORK = {'2004default', 'Fossa_by_Jasper_Roks', 'Painting-Colors_by__herobrine7gamer', 'firstgeneration', 'Elephants',
           'GreenTraditional', 'string', 'the-mouse', 'Autumn', 'Flow', 'Honeywave', 'PastelHills', 'SafeLanding',
           'Shell'}
# scikit-image's sample pictures that are photographs (of a camera, a microscope or a telescope).
SKIMAGE_PHOTOS = ('astronaut.png', 'brick.png', 'camera.png', 'cell.png', 'chelsea.png', 'clock_motion.png',
                  'coffee.png', 'coins.png', 'grass.png', 'gravel.png', 'ihc.png', 'microaneurysms.png', 'moon.png',
                  'motorcycle_left.png', 'motorcycle_right.png', 'page.png', 'text.png', 'rocket.jpg', 'retina.jpg',
                  'hubble_deep_field.jpg')
SKIMAGE = '/usr/lib/python3/dist-packages/skimage/data/'
# Qt's documentation pictures that are mostly a photograph or a 3-D rendering (an image viewer
# showing a photo, effects shown on one, wood textures, fractals): counted apart, as mixed.
QT_MIXED = {
    'imageviewer-example', 'imageviewer-fit_to_window_1', 'imageviewer-fit_to_window_2', 'imageviewer-original_size',
    'imageviewer-zoom_in_1', 'imageviewer-zoom_in_2', 'qscrollarea-noscrollbars', 'qscrollarea-onescrollbar',
    'qscrollarea-twoscrollbars', 'movie-example', 'woodbackground', 'woodbutton', 'styles-disabledwood',
    'styles-enabledwood', 'styles-woodbuttons', 'fademessageeffect-example', 'fademessageeffect-example-faded',
    'blurpickereffect-example', 'boxes-demo', 'composition-demo', 'qpainter-compositiondemo',
    'queuedcustomtype-example', 'opengl-examples', 'mandelbrot-example', 'mandelbrot_scroll1', 'mandelbrot_scroll2',
    'mandelbrot_scroll3', 'mandelbrot_zoom1', 'mandelbrot_zoom2', 'mandelbrot_zoom3'}
FONTS = ['/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf', '/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf',
         '/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf', '/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf']
CLASSES = ('photo', 'drawing', 'artwork', 'mixed')


def stem(path):
    return os.path.splitext(os.path.basename(path))[0]


def charts():
    """Charts as matplotlib draws them (antialiased lines, markers, fills, text), in three styles."""
    import matplotlib
    matplotlib.use('Agg')
    import matplotlib.pyplot as plt
    rng = np.random.default_rng(1)
    x = np.linspace(0, 10, 400)
    X, Y = np.meshgrid(np.linspace(-3, 3, 200), np.linspace(-3, 3, 200))
    Z = np.exp(-X ** 2 - Y ** 2) - np.exp(-(X - 1) ** 2 - (Y - 1) ** 2)

    def draw(kind, ax, f):
        if kind == 'lines':
            for k in range(5):
                ax.plot(x, np.sin(x * (k + 1) / 3) + k * 0.3, label='series %d' % k)
            ax.legend(), ax.grid(True), ax.set_title('Lines')
        elif kind == 'scatter':
            ax.scatter(rng.normal(size=300), rng.normal(size=300), c=rng.random(300), s=40, alpha=0.6)
        elif kind == 'bars':
            ax.bar(list('abcdef'), rng.integers(3, 20, 6), color=['C%d' % i for i in range(6)])
        elif kind == 'hist':
            ax.hist(rng.normal(size=2000), bins=40, alpha=0.7), ax.hist(rng.normal(1, 0.5, 2000), bins=40, alpha=0.7)
        elif kind == 'pie':
            ax.pie([30, 20, 15, 35], labels=['one', 'two', 'three', 'four'], autopct='%1.0f%%', shadow=True)
        elif kind == 'contour':
            f.colorbar(ax.contourf(X, Y, Z, 12)), ax.contour(X, Y, Z, 12, colors='k', linewidths=0.5)
        elif kind == 'heat':
            f.colorbar(ax.imshow(rng.random((12, 16)), cmap='viridis'))
        elif kind == 'area':
            ax.stackplot(x, np.abs(np.sin(x)), np.abs(np.cos(x)), np.ones_like(x) * 0.3, alpha=0.8)
        elif kind == 'errors':
            ax.errorbar(np.arange(10), rng.random(10) + 0.1, yerr=0.1 * rng.random(10), fmt='-o', capsize=3)
            ax.set_yscale('log')
        elif kind == 'polar':
            ax.plot(x, 1 + np.sin(3 * x)), ax.fill(x, 1 + np.sin(3 * x), alpha=0.3)
        elif kind == '3d':
            Xs, Ys = np.meshgrid(np.linspace(-3, 3, 60), np.linspace(-3, 3, 60))
            ax.plot_surface(Xs, Ys, np.sin(np.hypot(Xs, Ys)), cmap='coolwarm')

    for kind in ('lines', 'scatter', 'bars', 'hist', 'pie', 'contour', 'heat', 'area', 'errors', 'polar', '3d'):
        for size, dpi, style in (((6.4, 4.8), 100, 'default'), ((8, 5), 150, 'ggplot'),
                                 ((4, 3), 72, 'seaborn-v0_8-darkgrid')):
            plt.style.use(style)
            f = plt.figure(figsize=size, dpi=dpi)
            draw(kind, f.add_subplot(projection={'3d': '3d', 'polar': 'polar'}.get(kind)), f)
            b = io.BytesIO()
            f.savefig(b, format='png')
            plt.close(f)
            yield 'chart-%s-%d' % (kind, dpi), Image.open(io.BytesIO(b.getvalue())).convert('RGB')


def texts():
    """Text set in DejaVu (antialiased) on plain grounds, and logos: big letters on a gradient."""
    words = ('The quick brown fox jumps over the lazy dog. Pictures of text must stay sharp: every letter is drawn '
             'with soft edges, and a lossy coder blurs them. 0123456789').split()
    for i, (size, ground, ink) in enumerate([(12, 'white', 'black'), (14, '#f0f0e8', '#202040'),
                                             (18, '#1e1e1e', '#d4d4d4'), (24, '#2060c0', 'white'),
                                             (32, 'white', '#c02020'), (11, '#ffffe0', '#333333'),
                                             (48, '#40a040', '#ffffff'), (16, '#e8e8ff', '#0000a0')]):
        font = ImageFont.truetype(FONTS[i % 4], size)
        im = Image.new('RGB', (640 if size < 30 else 900, max(100, size * 8)), ground)
        d = ImageDraw.Draw(im)
        y, line = 6, ''
        for k in range(400):
            w = words[k % len(words)]
            if d.textlength(line + ' ' + w, font=font) > im.width - 12:
                d.text((6, y), line, font=font, fill=ink)
                y, line = y + int(size * 1.4), w
                if y > im.height - size * 1.4:
                    break
            else:
                line = (line + ' ' + w).strip()
        yield 'text-%dpx' % size, im
    for i, (a, b) in enumerate([((30, 60, 160), (120, 180, 255)), ((200, 40, 40), (255, 200, 60)),
                                ((20, 20, 20), (90, 90, 90))]):
        g = np.linspace(0, 1, 600)[None, :, None]
        im = Image.fromarray((np.array(a) * (1 - g) + np.array(b) * g).repeat(160, 0).astype(np.uint8))
        d = ImageDraw.Draw(im)
        font = ImageFont.truetype(FONTS[3], 72)
        d.text((34, 44), 'Quorvel', font=font, fill=(0, 0, 0))
        d.text((30, 40), 'Quorvel', font=font, fill=(255, 255, 255))
        yield 'logo-%d' % i, im


def collect(root):
    """Writes the corpora into root as PNG and GIF files; returns [(class, source, path)]."""
    out = []

    def save(cls, source, im, fmt='png'):
        path = os.path.join(root, '%04d.%s' % (len(out), fmt))
        im.save(path)
        out.append((cls, source, path))

    def keep(cls, source):
        out.append((cls, source, source))

    # The wallpaper photos as sites carry them in PNG: whole, and at 1024 and 400 pixels wide; at
    # 400 also dithered into a palette of 256, as GIF and as palette PNG.
    for p in wallpaper_photos():
        name = p.split('/wallpapers/')[1].split('/')[0] if '/wallpapers/' in p else stem(p)
        cls = 'artwork' if name in ARTWORK else 'photo'
        im = Image.open(p).convert('RGB')
        save(cls, name, im)
        for width in (1024, 400):
            small = im.resize((width, max(1, round(im.height * width / im.width))), Image.LANCZOS)
            save(cls, '%s@%d' % (name, width), small)
        paletted = small.quantize(256, dither=Image.Dither.FLOYDSTEINBERG)
        save(cls, name + '@400 GIF', paletted, 'gif')
        save(cls, name + '@400 palette PNG', paletted)
    for n in SKIMAGE_PHOTOS:
        if n.endswith('.png'):
            keep('photo', SKIMAGE + n)
        elif os.path.exists(SKIMAGE + n):
            save('photo', SKIMAGE + n, Image.open(SKIMAGE + n).convert('RGB'))
    # Drawings, screenshots, charts, logos and text, as the documentation packages ship them.
    doc = '/usr/share/doc/python3.11/html'
    for p in sorted(glob.glob(doc + '/_images/*.png')) + [doc + '/_static/og-image.png']:
        keep('drawing', p)
    for p in sorted(glob.glob('/usr/share/qt5/doc/*/images/*.png')):
        keep('mixed' if stem(p) in QT_MIXED else 'drawing', p)
    for sub in ('dialogs', 'preferences'):
        for p in sorted(glob.glob('/usr/share/gimp/2.0/help/en/images/%s/**/*.png' % sub, recursive=True)):
            keep('drawing', p)
    for p in sorted(glob.glob('/usr/share/doc/libxslt1-dev/html/*.gif') + glob.glob('/usr/share/tcltk/tk8.6/images/*.gif')):
        keep('drawing', p)
    # Icons as sites put them on a page: on a white ground (and with their transparency, which is
    # lossless anyway).
    for p in sorted(glob.glob('/usr/share/icons/Adwaita/256x256/*/*.png')):
        icon = Image.open(p).convert('RGBA')
        ground = Image.new('RGBA', icon.size, 'white')
        ground.alpha_composite(icon)
        save('drawing', p + ' on white', ground.convert('RGB'))
    for name, im in list(charts()) + list(texts()):
        save('drawing', name, im)
    return out


def classify(driver, files):
    got = subprocess.run([driver], input=''.join(p + '\n' for _, _, p in files), capture_output=True, text=True,
                         check=True).stdout.splitlines()
    return {line.split('\t')[0]: (line.split('\t')[1], int(line.split('\t')[2]), int(line.split('\t')[3]))
            for line in got}


def report(title, files, kinds):
    print('\n%s' % title)
    print('  %-8s %6s %9s %9s %9s' % ('class', 'files', 'photo', 'lossless', 'skipped'))
    for cls in CLASSES:
        rows = [kinds[p][0] for c, _, p in files if c == cls]
        print('  %-8s %6d %9d %9d %9d' % (cls, len(rows), rows.count('photo'), rows.count('lossless'),
                                           rows.count('skip')))
    pixels = sum(v[1] for v in kinds.values() if v[0] != 'skip')
    ns = sum(v[2] for v in kinds.values() if v[0] != 'skip')
    print('  classification CPU: %.2f ms per megapixel (%.1f megapixels in all)' % (ns / 1e6 / (pixels / 1e6),
                                                                                   pixels / 1e6))


def main():
    new, old, old_name = sys.argv[1:4]
    with tempfile.TemporaryDirectory(prefix='qv-picture-classes-') as root:
        files = collect(root)
        kinds = {'new': classify(new, files), 'old': classify(old, files)}
        report('today (%s): how each class of pictures goes' % old_name, files, kinds['old'])
        report('this tree: how each class of pictures goes', files, kinds['new'])
        print('\nphotographs kept lossless and drawings taken for photographs (this tree; today in brackets):')
        for cls, source, p in files:
            k, o = kinds['new'][p][0], kinds['old'][p][0]
            if (cls == 'photo' and k == 'lossless') or (cls == 'drawing' and k == 'photo'):
                print('  %-8s %-9s (%s) %s' % (cls, k, o, source))


if __name__ == '__main__':
    main()
