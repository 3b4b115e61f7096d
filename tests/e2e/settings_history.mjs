// Drives Debian's chromium to the settings page of a client started over a known traffic history
// (settings_history_test.cpp): 30 days, of which four have traffic (MB before / after at 2 a MB):
// the oldest day 1 / 1, five days ago 0.5 / 0.25, yesterday 10 / 2, today 3 / 1; and 100 / 20 MB
// counted before them. Checks that the chart is drawn from those values, that its texts are the
// table's, and that the days' sums and the rest make the totals shown above them.
//
//   node settings_history.mjs <page URL> <oldest day> <five days ago> <yesterday> <today> <screenshot file>
import { check, inBrowser } from './browser.mjs';

const [url, oldest, fiveAgo, yesterday, today, screenshotFile] = process.argv.slice(2);
if (!screenshotFile) {
  console.error('usage: node settings_history.mjs <page URL> <oldest day> <five days ago> <yesterday> <today> <screenshot>');
  process.exit(2);
}
const near = (a, b, tolerance) => Math.abs(a - b) <= tolerance;
const shown = (iso) => iso.slice(8, 10) + '.' + iso.slice(5, 7) + '.' + iso.slice(0, 4);

await inBrowser(async (page) => {
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('request', (r) => { if (!r.url().startsWith(url) && !r.url().startsWith('data:')) errors.push('fetched ' + r.url()); });
  await page.goto(url);

  // The chart: 30 days, oldest first, today last, each with its two bars.
  const chart = page.locator('#chart svg');
  check((await chart.count()) === 1, 'the chart is drawn');
  check((await chart.getAttribute('role')) === 'img', 'the chart is announced as a picture');
  const label = await chart.getAttribute('aria-label');
  check(label.includes('с ' + shown(oldest) + ' по ' + shown(today)) &&
        label.includes('без сервиса 14.5 МБ, через сервис 4.25 МБ, сэкономлено 20.5 руб.'),
        'the chart tells its days and sums in words: ' + label);
  const bars = await page.$$eval('#chart g.day', (gs) => gs.map((g) => ({
    day: g.getAttribute('data-day'),
    title: g.querySelector('title').textContent,
    before: parseFloat(g.querySelector('rect.before').getAttribute('height')),
    after: parseFloat(g.querySelector('rect.after').getAttribute('height')),
  })));
  check(bars.length === 30, 'the chart has 30 days');
  check(bars[0].day === oldest && bars[29].day === today, 'from the oldest day kept to today');
  const bar = (day) => bars.find((b) => b.day === day);
  const full = bar(yesterday).before;  // 10 MB: the largest day fills the scale
  check(full > 100, 'the largest day fills the chart');
  const heights = [[oldest, 1, 1], [fiveAgo, 0.5, 0.25], [yesterday, 10, 2], [today, 3, 1]];
  for (const [day, before, after] of heights) {
    check(near(bar(day).before, full * before / 10, 0.01) && near(bar(day).after, full * after / 10, 0.01),
          'the bars of ' + day + ' stand for ' + before + ' and ' + after + ' MB');
  }
  check(bars.filter((b) => b.before === 0 && b.after === 0).length === 26, 'the 26 days without traffic have no bars');
  check(bar(today).title === shown(today) + ', сегодня: без сервиса 3 МБ, через сервис 1 МБ, сэкономлено 4 руб.',
        'today tells its figures: ' + bar(today).title);
  check(bar(yesterday).title === shown(yesterday) + ': без сервиса 10 МБ, через сервис 2 МБ, сэкономлено 16 руб.',
        'yesterday tells its figures: ' + bar(yesterday).title);
  // The money saved: highest yesterday (16), zero on the oldest day (1 MB either way).
  const dots = await page.$$eval('#chart circle.saved-dot', (cs) => cs.map((c) => parseFloat(c.getAttribute('cy'))));
  check(dots.length === 30, 'a point of money saved for every day');
  check(Math.min(...dots) === dots[28], 'the most money was saved yesterday');
  check(dots[0] === dots[1] && dots[0] === Math.max(...dots), 'nothing was saved on the oldest day');

  // The sums beside the chart make the totals above it.
  const row = async (id) => (await page.locator('#' + id + ' td').allTextContents()).map(parseFloat);
  const days = await row('sumDays'), earlier = await row('sumEarlier'), all = await row('sumAll');
  check(JSON.stringify(days) === '[14.5,4.25,20.5]', 'the sums of the 30 days: ' + days);
  check(JSON.stringify(earlier) === '[100,20,160]', 'what was counted before them: ' + earlier);
  check(JSON.stringify(all) === '[114.5,24.25,180.5]', 'the totals: ' + all);
  for (let i = 0; i < 3; i++) check(near(days[i] + earlier[i], all[i], 1e-9), 'the two rows add up to the total, column ' + i);
  check((await page.locator('#sumEarlier th').textContent()) === 'Раньше, до ' + shown(oldest), 'the rest is told as before the days');
  const top = await page.locator('.stats .v').allTextContents();
  check(parseFloat(top[0]) === all[0] && parseFloat(top[1]) === all[1] && parseFloat(top[5]) === all[2],
        'the totals are those of the statistics above: ' + top.join(' | '));

  // The days' table, behind its summary, holds the same days for those who do not see the chart.
  const table = await page.$$eval('#days tbody tr', (rs) => rs.map((r) => [...r.cells].map((c) => c.textContent)));
  check(table.length === 30, 'the table has the 30 days');
  check(JSON.stringify(table[29]) === JSON.stringify([shown(today), '3', '1', '4']), 'today in the table: ' + table[29]);
  await page.getByText('Таблица по дням').click();
  check(await page.locator('#days').isVisible(), 'the table opens');
  check(errors.length === 0, 'no script error and nothing fetched from elsewhere: ' + errors.join('; '));
  await page.locator('#hDays').scrollIntoViewIfNeeded();
  await page.screenshot({ path: screenshotFile, fullPage: true });
  console.log('screenshot: ' + screenshotFile);
});
