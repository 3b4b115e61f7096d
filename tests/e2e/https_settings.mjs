// Turns HTTPS saving on in Debian's chromium as a user would: reads the explanation, ticks the
// switch, saves, finds the authority's state on the page, downloads its certificate by the page's
// link, then turns the mode off again.
//
//   node https_settings.mjs <page URL> <folder of the client> <download file> <screenshot file>
import { readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { X509Certificate } from 'node:crypto';
import { check, inBrowser } from './browser.mjs';

const [url, clientDir, downloadFile, screenshotFile] = process.argv.slice(2);
if (!url || !clientDir || !downloadFile || !screenshotFile) {
  console.error('usage: node https_settings.mjs <page URL> <folder of the client> <download file> <screenshot file>');
  process.exit(2);
}

async function save(page) {
  const [answer] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'POST'),
    page.getByRole('button', { name: 'Сохранить' }).click(),
  ]);
  check(answer.status() === 200, 'the form is answered with the page');
  await page.waitForLoadState('load');
}

await inBrowser(async (page) => {
  await page.goto(url);
  const box = page.locator('input[type=checkbox][name=idHttpsSaving]');
  check(!(await box.isChecked()), 'HTTPS saving starts off');
  const explain = await page.locator('#httpsExplain').textContent();
  check(explain.includes('будут расшифровываться на этом компьютере') && explain.includes('сервис сжатия'),
        'the page says what is decrypted, where, and who sees it');
  check(explain.includes('Сайты банков') && explain.includes('не расшифровываются никогда'), 'and what never is');
  check((await page.locator('#httpsState').textContent()).startsWith('Режим выключен'), 'the state says off');
  check(!(await page.locator('#caLink').isVisible()), 'nothing to download while off');
  check((await page.locator('textarea[name=idHttpsExclusions]').inputValue()).includes('gosuslugi.ru\n'),
        'the exclusions are filled in');

  await page.locator('label.switch', { hasText: 'Экономить трафик и на HTTPS-сайтах' }).click();
  check(await box.isChecked(), 'the switch follows the click');
  await save(page);
  check((await page.locator('#msg').textContent()) === 'Настройки сохранены.', 'the page confirms the save');
  check(await box.isChecked(), 'the page shows the mode on');
  const state = await page.locator('#httpsState').textContent();
  check(state.includes('Центр сертификации этой установки: «QuorvelClient local authority ('), 'the state names the authority: ' + state);
  check(/действует до \d\d\.\d\d\.\d{4}/.test(state), 'and says until when it is valid');
  check(existsSync(join(clientDir, 'QuorvelClientCA.key')), 'the key file was made');

  const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#caLink').click()]);
  check(download.suggestedFilename() === 'QuorvelClientCA.crt', 'the download is named QuorvelClientCA.crt');
  await download.saveAs(downloadFile);
  const got = readFileSync(downloadFile);
  check(got.equals(readFileSync(join(clientDir, 'QuorvelClientCA.crt'))), 'the download is the certificate file exactly');
  const cert = new X509Certificate(got);
  check(cert.ca && cert.subject.includes('CN=QuorvelClient local authority ('), 'it is the authority');
  check(!got.toString('latin1').includes('PRIVATE'), 'it holds no key');
  await page.screenshot({ path: screenshotFile, fullPage: true });
  console.log('screenshot: ' + screenshotFile);

  await page.locator('label.switch', { hasText: 'Экономить трафик и на HTTPS-сайтах' }).click();
  await save(page);
  check(!(await box.isChecked()), 'the page shows the mode off again');
  check(!existsSync(join(clientDir, 'QuorvelClientCA.key')), 'the key file is gone');
  check(!existsSync(join(clientDir, 'QuorvelClientCA.crt')), 'the certificate file is gone');
});
