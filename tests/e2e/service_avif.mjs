// A page with a photo, seen in Debian's chromium through the client and the service: the photo
// comes as AVIF (Chromium lists it in its Accept for pictures) and Chromium draws it.
//
//   node service_avif.mjs <page URL> <proxy port> <photo width>
import { check, inBrowser } from './browser.mjs';

const [url, proxyPort, width] = process.argv.slice(2);
if (!url || !proxyPort || !width) {
  console.error('usage: node service_avif.mjs <page URL> <proxy port> <photo width>');
  process.exit(2);
}

await inBrowser(async (page) => {
  const types = [];
  page.on('response', (r) => {
    if (r.url().endsWith('/photo.jpg')) types.push(r.headers()['content-type']);
  });
  await page.goto(url);
  await page.waitForFunction(() => document.getElementById('photo').complete);
  check(types.length === 1 && types[0] === 'image/avif', 'the photo came as AVIF (' + types.join(', ') + ')');
  const drawn = await page.evaluate(() => {
    const img = document.getElementById('photo');
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const ctx = canvas.getContext('2d');
    ctx.drawImage(img, 0, 0);
    const px = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
    let sum = 0;
    for (let i = 0; i < px.length; i += 4) sum += px[i] + px[i + 1] + px[i + 2];
    return { w: img.naturalWidth, mean: sum / (px.length / 4) / 3 };
  });
  check(drawn.w === Number(width), 'Chromium decoded it, ' + drawn.w + ' pixels wide');
  // The test photo's pixels average about 100: a picture drawn, not a blank or broken one.
  check(drawn.mean > 60 && drawn.mean < 160, 'and drew its pixels (mean ' + drawn.mean.toFixed(1) + ')');
}, ['--proxy-server=http://127.0.0.1:' + proxyPort, '--proxy-bypass-list=<-loopback>']);
