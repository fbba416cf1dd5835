// Runs every page test file. Stops at once, with the fix in the message, when
// the test dependencies or the browser are not installed, instead of letting
// each file fail on its own.
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const chromium = process.env.KESTRELON_CHROMIUM || '/usr/bin/chromium';

if (!existsSync(join(here, 'node_modules', 'playwright-core'))) {
  console.error('page tests: tests/page/node_modules is missing.\n' +
    'Run scripts/setup, or `npm ci` in tests/page, to install playwright-core.');
  process.exit(1);
}
if (!existsSync(chromium)) {
  console.error(`page tests: no Chromium at ${chromium}; run scripts/setup to install it.`);
  process.exit(1);
}

const files = readdirSync(here).filter((f) => f.endsWith('.test.mjs')).sort();
const run = spawnSync(process.execPath, ['--test', ...files],
  { cwd: here, stdio: 'inherit' });
process.exit(run.status ?? 1);
