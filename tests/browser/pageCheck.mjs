// Loads the example page from the built security layer in headless Chromium, as a newcomer's
// browser would: the page renders with its title, its image decodes, and the link to the
// documents folder leads to a directory listing whose entry opens the file.
//
//   node pageCheck.mjs BUILD_DIR
//
// Chromium is the one named by CHROMIUM_PATH, else the first `chromium` on PATH. Exits 0 when
// every check passed, 1 otherwise.

import { spawn } from 'node:child_process';
import { accessSync, constants, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { delimiter, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const sourceDir = resolve(fileURLToPath(new URL('.', import.meta.url)), '../..');
const pageDir = join(sourceDir, 'examples', 'www');

function findChromium() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    const candidate = join(dir || '.', 'chromium');
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {
      // not in this folder
    }
  }
  return null;
}

// A loopback port the kernel just handed out and that is closed again.
function freePort() {
  return new Promise((done, fail) => {
    const server = createServer();
    server.on('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });
}

// Starts the layer and resolves once its last start-up line is on standard error. The limit
// only ends a broken run.
function startLayer(executable, configFile) {
  const child = spawn(executable, ['--config', configFile], { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  const started = new Promise((done, fail) => {
    const limit = setTimeout(() => fail(new Error(`the layer did not start:\n${log}`)), 20000);
    child.stderr.on('data', (chunk) => {
      log += chunk;
      if (log.includes('Router is running on port')) {
        clearTimeout(limit);
        done();
      }
    });
    child.on('error', (error) => {
      clearTimeout(limit);
      fail(error);
    });
    child.on('exit', (code, signal) => {
      clearTimeout(limit);
      fail(new Error(`the layer ended (${code ?? signal}) before it started:\n${log}`));
    });
  });
  return { child, started, log: () => log };
}

function stopLayer(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((done) => {
    child.once('exit', () => done());
    child.kill('SIGINT');
  });
}

function expect(condition, message) {
  if (!condition) throw new Error(message);
}

// The checks in the order a visitor goes; each starts where the one before left the tab.
const steps = [
  {
    name: 'the page loads with its title',
    run: async ({ tab, home }) => {
      const reply = await tab.goto(home, { waitUntil: 'load' });
      expect(reply?.status() === 200, `status ${reply?.status()}`);
      const title = await tab.title();
      expect(title === 'Local assistant security layer', `title "${title}"`);
    },
  },
  {
    name: 'the logo image decodes',
    run: async ({ tab }) => {
      const width = await tab.locator('#logo')
        .evaluate((img) => (img.complete ? img.naturalWidth : 0));
      expect(width > 0, `naturalWidth ${width}`);
    },
  },
  {
    name: 'the documents link opens a listing that names about.txt',
    run: async ({ tab, home }) => {
      await Promise.all([tab.waitForURL(`${home}docs/`), tab.locator('#docs').click()]);
      const entries = await tab.getByRole('link', { name: 'about.txt', exact: true }).count();
      expect(entries === 1, `${entries} entries named about.txt in:\n${await tab.content()}`);
    },
  },
  {
    name: 'the listing entry opens the file',
    run: async ({ tab, home }) => {
      await Promise.all([tab.waitForURL(`${home}docs/about.txt`),
        tab.getByRole('link', { name: 'about.txt', exact: true }).click()]);
      const shown = await tab.locator('body').innerText();
      const file = readFileSync(join(pageDir, 'docs', 'about.txt'), 'utf8');
      expect(shown.trim() === file.trim(), `shown "${shown}"`);
    },
  },
];

async function main() {
  const buildDir = process.argv[2];
  if (!buildDir) {
    console.error('usage: node pageCheck.mjs BUILD_DIR');
    return 2;
  }
  const executablePath = findChromium();
  if (!executablePath) {
    console.error('no Chromium: set CHROMIUM_PATH or put chromium on PATH');
    return 1;
  }

  const work = mkdtempSync(join(tmpdir(), 'layer-browser-'));
  const [page, api, auth, router] = [await freePort(), await freePort(), await freePort(),
    await freePort()];
  const configFile = join(work, 'config.json');
  writeFileSync(configFile, JSON.stringify({
    router_port: String(router),
    api: 'localhost',
    api_port: String(api),
    auth_port: String(auth),
    webpage_dir: pageDir,
    webpage_port: String(page),
  }));

  let passed = 0;
  const layer = startLayer(join(resolve(buildDir), 'security-layer'), configFile);
  let browser;
  try {
    await layer.started;
    // A fresh profile every run; the flags keep Chromium from reaching beyond loopback.
    browser = await chromium.launchPersistentContext(join(work, 'profile'), {
      executablePath,
      headless: true,
      args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    const context = {
      tab: browser.pages()[0] ?? await browser.newPage(),
      home: `http://127.0.0.1:${page}/`,
    };
    for (const step of steps) {
      try {
        await step.run(context);
        passed += 1;
        console.log(`ok: ${step.name}`);
      } catch (error) {
        console.log(`FAILED: ${step.name}: ${error.message}`);
        break;
      }
    }
  } catch (error) {
    console.log(`FAILED: ${error.message}`);
  } finally {
    await browser?.close();
    await stopLayer(layer.child);
    rmSync(work, { recursive: true, force: true });
  }

  const failed = steps.length - passed;
  if (failed > 0) console.log(`layer log:\n${layer.log()}`);
  console.log(`browser: ${passed} passed, ${failed} failed`);
  return failed === 0 ? 0 : 1;
}

process.exitCode = await main();
