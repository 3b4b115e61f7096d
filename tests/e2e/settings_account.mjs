// The account's state on the settings page, seen in Debian's chromium after the service refused the
// password: the header says compression is off and why, the account box says what to do; the user
// types the right password and saves, and the page then tells the account in force.
//
//   node settings_account.mjs <page URL> <login>
import { check, inBrowser } from './browser.mjs';

const [url, login] = process.argv.slice(2);
if (!url || !login) {
  console.error('usage: node settings_account.mjs <page URL> <login>');
  process.exit(2);
}

await inBrowser(async (page) => {
  await page.goto(url);
  const state = page.locator('#state');
  const account = page.locator('#account');
  check((await page.locator('#stateText').textContent()) === 'сжатие выключено: сервис не принял пароль',
        'the header says that the service refused the password');
  check((await state.getAttribute('class')).split(' ').includes('off'), 'and is not shown as on');
  check((await account.textContent()).includes('Сервис сжатия не принял номер счёта или пароль'),
        'the account box says so');
  check((await account.getAttribute('class')).split(' ').includes('bad'), 'as a warning');
  check((await page.locator('input[name=idLogin]').inputValue()) === login, 'the login in force is shown');

  await page.locator('input[name=idPassword]').fill('demo-password');
  await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'POST'),
    page.getByRole('button', { name: 'Сохранить' }).click(),
  ]);
  await page.waitForLoadState('load');
  check((await page.locator('#msg').textContent()) === 'Настройки сохранены.', 'the new password is saved');
  check((await account.textContent()).includes('Номер счёта для входа в сервис: ' + login + '.'),
        'the account box no longer speaks of a refusal');
  check(!(await account.getAttribute('class')).split(' ').includes('bad'), 'and is no warning');
});
