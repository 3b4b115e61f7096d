// Drives Debian's chromium through the settings page of a running client, as a user would: changes
// a switch, the picture quality, the account and a list, saves, checks the options file, loads the
// page again and finds the new values and the account's state, takes a screenshot, and ends the
// program through its stop address, which asks first.
//
//   node settings_browser.mjs <page URL> <options file> <screenshot file>
import { readFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { check, inBrowser } from './browser.mjs';

const [url, optionsFile, screenshotFile] = process.argv.slice(2);
if (!url || !optionsFile || !screenshotFile) {
  console.error('usage: node settings_browser.mjs <page URL> <options file> <screenshot file>');
  process.exit(2);
}

await inBrowser(async (page) => {
  const first = await page.goto(url);
  check(first.status() === 200, 'the page is served');
  check(first.headers()['x-frame-options'] === 'DENY', 'the page may not be framed');
  check((await page.title()).includes('настройки'), 'the windows-1251 page is read as such');

  const flash = page.locator('input[type=checkbox][name=idBlockFlash]');
  const medium = page.locator('input[type=radio][name=idJpgLvl][value="1"]');
  const words = page.locator('textarea[name=idForbiddenContent]');
  check(!(await flash.isChecked()), 'Flash blocking starts off');
  check(await page.locator('input[type=radio][name=idJpgLvl][value="0"]').isChecked(), 'low quality starts chosen');

  await page.getByText('Flash-ролики').click();
  await page.getByText('Среднее', { exact: true }).click();
  await words.fill('casino\nонлайн казино\npoker');
  const login = page.locator('input[name=idLogin]');
  check((await login.inputValue()) === '', 'no login is shown before one is set');
  await login.fill('1234');
  await page.locator('input[name=idPassword]').fill('Secr&Leaked=Part +%');
  check(await flash.isChecked(), 'the switch follows the click');
  const [answer] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'POST'),
    page.getByRole('button', { name: 'Сохранить' }).click(),
  ]);
  check(answer.status() === 200, 'the form is answered with the page');
  await page.waitForLoadState('load');

  const options = readFileSync(optionsFile, 'latin1');
  check(/\r\nBlockingFlash:1\r\n/.test(options), 'the options file has Flash blocking on');
  check(/\r\nJpgLvl:1\r\n/.test(options), 'the options file has medium quality');
  // The phrase with a space is one entry; the file writes the space as %20, in windows-1251.
  const decoded = new TextDecoder('windows-1251').decode(Buffer.from(options, 'latin1'));
  check(decoded.includes('\r\nBlockingContent:casino;онлайн%20казино;poker;\r\n'), 'the options file has the list');
  check(/\r\nLogin:1234\r\n/.test('\r\n' + options), 'the options file has the login');
  // The digest of exactly what was typed, & = + % and the blank included.
  const digest = createHash('md5').update('Secr&Leaked=Part +%').digest('hex');
  check(options.includes('\r\nPassword:' + digest + '\r\n'), 'the options file has the digest of the whole password');
  check(
    (await page.locator('#msg').textContent()) === 'Настройки сохранены.',
    'the page confirms that the settings were taken'
  );

  await page.goto(url);
  check(await flash.isChecked(), 'the page shows Flash blocking on again');
  check(await medium.isChecked(), 'the page shows medium quality again');
  check((await words.inputValue()) === 'casino\nонлайн казино\npoker\n', 'the page shows the list again');
  check((await login.inputValue()) === '1234', 'the page shows the login in force');
  check((await page.locator('#account').textContent()).includes('Номер счёта для входа в сервис: 1234.'), 'the page tells the account');
  check((await page.locator('#money').textContent()) === '0', 'the page shows the balance last reported');
  check((await page.locator('#msg').textContent()) === '', 'a page asked for plainly confirms nothing');
  await page.screenshot({ path: screenshotFile, fullPage: true });
  console.log('screenshot: ' + screenshotFile);

  // Typed into the address bar, the stop address asks; the button ends the program.
  const ask = await page.goto(new URL('/stop', url).href);
  check(ask.status() === 200, 'the stop address is answered');
  check((await page.textContent('h1')) === 'Завершить программу QuorvelClient?', 'the stop address asks first');
  const again = await page.request.get(url);
  check(again.status() === 200, 'the program still runs after the stop address was only opened');
  const [stopped] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'POST'),
    page.getByRole('button', { name: 'Завершить программу' }).click(),
  ]);
  check(stopped.status() === 200, 'the confirmation is answered');
  await page.waitForLoadState('load');
  check((await page.textContent('body')).includes('Программа QuorvelClient завершена'), 'the stop page says so');
});
