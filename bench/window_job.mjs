// Large jobs through the real window, for bench/large-job (run by
// tests/window/run, which starts the display, the window manager and the
// driver): a studio of many small files served by the fake service, started
// from the page as a user does. Reports what the program and its web process
// use, how quickly the page's queue-status calls are answered while the job
// runs, how soon the page's counters show the last file, and the share of the
// program's CPU time that its state saves take. A report, not a test: it
// fails only when the job itself does not complete.
//
// Environment: WINDOW_BENCH_CASES ("small,large"), WINDOW_BENCH_FILES (files of
// the large case, 100000), BENCH_OUT (a file that receives the tables too),
// WINDOW_BENCH_ENV (more environment for the program, "NAME=value ...").
import { test } from 'node:test';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import {
  appendFileSync, existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync,
} from 'node:fs';
import { dirname, join } from 'node:path';
import { Machine, Service, account, counters, signedIn, waitForLog } from '../tests/window/harness.mjs';

const MiB = 1024 * 1024;
const TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;
const hasPerf = spawnSync('perf', ['--version']).status === 0 && process.env.BENCH_PERF !== '0';
const hasCurl = spawnSync('curl', ['--version']).status === 0;

// probeMs: how often the bench itself asks for the queue status, as the page
// does, to see how quickly it is answered. Every answer first delivers the
// events waiting for the page, so a probe ten times a second adds deliveries
// and repaints of its own: the small case, which measures CPU time, probes
// once a second like the page's own poll.
const CASES = {
  small: { count: 2000, size: 64 * 1024, probeMs: 1000 },
  large: { count: Number(process.env.WINDOW_BENCH_FILES || 100000), size: 4096, probeMs: 100 },
};
const chosen = (process.env.WINDOW_BENCH_CASES || 'small,large').split(',').filter((c) => CASES[c]);

function report(lines) {
  const text = lines.join('\n') + '\n';
  console.log(text);
  if (process.env.BENCH_OUT) appendFileSync(process.env.BENCH_OUT, text);
}

// --- processes --------------------------------------------------------------

function stat(pid) {
  try {
    const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /s, '').split(' ');
    return { ppid: Number(fields[1]), cpu: (Number(fields[11]) + Number(fields[12])) / TICKS };
  } catch {
    return null;
  }
}

function rssMiB(pid) {
  try {
    const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) / 1024 : 0;
  } catch {
    return 0;
  }
}

// The web processes the program started (its descendants named so).
function webProcesses(root) {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const s = stat(name);
    if (!s) continue;
    if (!children.has(s.ppid)) children.set(s.ppid, []);
    children.get(s.ppid).push(Number(name));
  }
  const found = [];
  const walk = (pid) => {
    for (const child of children.get(pid) || []) {
      let comm = '';
      try {
        comm = readFileSync(`/proc/${child}/comm`, 'utf8').trim();
      } catch {
        continue;
      }
      if (comm.startsWith('WebKitWebProces')) found.push(child);
      walk(child);
    }
  };
  walk(root);
  return found;
}

const cpuOf = (pids) => pids.reduce((sum, pid) => sum + (stat(pid)?.cpu ?? 0), 0);

// A process's CPU time by thread group: its main thread, Mesa's software
// rasterizer threads (a window without a GPU), and the rest.
function cpuByThread(pids) {
  const out = { main: 0, rasterizer: 0, other: 0 };
  for (const pid of pids) {
    let tids = [];
    try {
      tids = readdirSync(`/proc/${pid}/task`);
    } catch {
      continue;
    }
    for (const tid of tids) {
      let comm = '';
      try {
        comm = readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim();
      } catch {
        continue;
      }
      const cpu = stat(`${pid}/task/${tid}`)?.cpu ?? 0;
      if (tid === String(pid)) out.main += cpu;
      else if (comm.startsWith('llvmpipe')) out.rasterizer += cpu;
      else out.other += cpu;
    }
  }
  return out;
}
const rssOf = (pids) => pids.reduce((sum, pid) => sum + rssMiB(pid), 0);

// The share of the samples whose stack passes through a state save.
function saveShare(perfFile) {
  const out = spawnSync('perf', ['script', '-i', perfFile, '-F', 'ip,sym'],
    { encoding: 'utf8', maxBuffer: 1 << 30 });
  const samples = out.stdout.split(/\n\s*\n/).filter((b) => b.trim());
  const saving = samples.filter((b) => b.includes('(anonymous namespace)::serve(')).length;
  return samples.length ? (100 * saving) / samples.length : NaN;
}

const fmt = (v, digits = 1) => (Number.isFinite(v) ? v.toFixed(digits) : 'n/a');
const percentile = (values, p) => {
  if (!values.length) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
};

// --- one job ----------------------------------------------------------------

function scenarioOf(count, size) {
  const files = [];
  for (let i = 0; i < count; ++i) {
    files.push({ key: `f-${i}`, path: `Part-${Math.floor(i / 1000)}/f-${i}.bin`, size });
  }
  // Connections stay open, as a service's would; each holds a thread of the fake service.
  return {
    accounts: [account('ana', 301)], studios: [{ id: 301, name: 'Bench', url: 'bench', files }],
    keep_alive_requests: 100000, threads: 64,
  };
}

// curl -Z on the same files of the same service, ten at a time: the median
// of three runs (its CPU time for this work varies up to twofold between runs).
async function curlRun(service, folder) {
  const files = await service.files();
  mkdirSync(folder, { recursive: true });
  const config = join(folder, 'curl.config');
  writeFileSync(config, files.map((f, i) =>
    `url = "https://files.vorlen.example${f.link_path}"\noutput = "${folder}/c-${i}.bin"\n`).join(''));
  const timeFile = join(folder, 'time.txt');
  const runs = [];
  for (let i = 0; i < 3; i++) {
    spawnSync('/usr/bin/time', ['-o', timeFile, '-f', '%e %U %S', 'curl', '-s', '-Z', '--parallel-max', '10',
      '--cacert', service.caFile, '--connect-to', `files.vorlen.example:443:${service.connectTo}`, '-K', config]);
    const [wall, user, sys] = readFileSync(timeFile, 'utf8').trim().split('\n').pop().split(' ').map(Number);
    runs.push({ wall, cpu: user + sys });
  }
  const median = (key) => runs.map((r) => r[key]).sort((a, b) => a - b)[1];
  return { wall: median('wall'), cpu: median('cpu'), all: runs.map((r) => r.cpu) };
}

// The newest modification time of the files below `dir`, in ms.
function lastWrite(dir) {
  let newest = 0;
  const walk = (d) => {
    for (const entry of readdirSync(d, { withFileTypes: true })) {
      const p = join(d, entry.name);
      if (entry.isDirectory()) walk(p);
      else if (entry.isFile()) newest = Math.max(newest, statSync(p).mtimeMs);
    }
  };
  if (existsSync(dir)) walk(dir);
  return newest;
}

async function job(t, name, { count, size, probeMs }) {
  const service = await Service.start(scenarioOf(count, size));
  t.after(() => service.stop());
  // WINDOW_BENCH_ENV="NAME=value ...": more environment for the program.
  const env = Object.fromEntries((process.env.WINDOW_BENCH_ENV || '').split(/\s+/).filter(Boolean)
    .map((pair) => [pair.slice(0, pair.indexOf('=')), pair.slice(pair.indexOf('=') + 1)]));
  const m = new Machine(service, env);
  t.after(() => m.stop());
  const s = await m.start();
  await signedIn(s, 'ana');
  const program = m.pid;
  const web = webProcesses(program);
  const folder = m.path('Media');

  // The page's view of the status command, and of its counters.
  await s.script(`window.__bench = { latencies: [], full: null, stop: false };
    (async () => {
      while (!window.__bench.stop) {
        const t0 = performance.now();
        try { await vmdShell.core.invoke('get_queue_status'); } catch (e) {}
        window.__bench.latencies.push(performance.now() - t0);
        await new Promise((r) => setTimeout(r, ${probeMs}));
      }
    })();
    const watch = setInterval(() => {
      if (Number(zrt.e.span__completed_count.textContent) >= ${count}) {
        window.__bench.full = Date.now();
        clearInterval(watch);
      }
    }, 20);
    return null;`);

  // Typed before the measures start: the driver's typing costs both
  // processes more than a small job does.
  await s.type('download_path', folder);
  await s.type('concurrent_downloads', '10');

  // The same calls while nothing runs: what the machine itself allows.
  await new Promise((resolve) => setTimeout(resolve, 5000));
  const idle = await s.script('const l = window.__bench.latencies; window.__bench.latencies = []; return l;');
  const before = {
    rss: rssMiB(program), webRss: rssOf(web), cpu: stat(program).cpu, webCpu: cpuOf(web),
    webThreads: cpuByThread(web),
  };
  const peak = { rss: before.rss, webRss: before.webRss };
  const sampler = setInterval(() => {
    peak.rss = Math.max(peak.rss, rssMiB(program));
    peak.webRss = Math.max(peak.webRss, rssOf(web));
  }, 250);
  t.after(() => clearInterval(sampler));
  let perf = null;
  // Kept beside the report when there is one, for looking into.
  const perfFile = process.env.BENCH_OUT ? join(dirname(process.env.BENCH_OUT), `program.${name}.perf`)
    : join(m.root, 'program.perf');
  // BENCH_CALLGRAPH: perf's --call-graph mode ("dwarf" sees through the
  // libraries built without frame pointers); fp by default.
  if (hasPerf) {
    perf = spawn('perf', ['record', '-q', '-F', '499', '--call-graph', process.env.BENCH_CALLGRAPH ?? 'fp', '-o',
      perfFile, '-p', String(program)], { stdio: 'ignore' });
  }
  // BENCH_PERF_WEB=FILE: a profile of the web process as well, for looking into.
  let perfWeb = null;
  if (hasPerf && process.env.BENCH_PERF_WEB && web.length) {
    perfWeb = spawn('perf', ['record', '-q', '-F', '499', '-g', '-o', `${process.env.BENCH_PERF_WEB}.${name}`,
      '-p', web.join(',')], { stdio: 'ignore' });
  }

  const started = Date.now();
  await s.click('start_download');
  await waitForLog(s, /^Download started: \d+ files queued/, 'the job to start', 300000);
  // Looked at once a second: the bench's own calls stay few beside the page's.
  for (;;) {
    const c = await counters(s);
    if (c.completed + c.failed >= count) break;
    await new Promise((resolve) => setTimeout(resolve, 1000));
  }
  await waitForLog(s, /^Download complete!/, 'the end of the run', 60000);
  const seconds = (Date.now() - started) / 1000;
  const after = { cpu: stat(program).cpu, webCpu: cpuOf(web), webThreads: cpuByThread(web) };
  for (const p of [perf, perfWeb]) {
    if (!p) continue;
    p.kill('SIGINT');
    await new Promise((resolve) => p.once('exit', resolve));
  }
  // The last save and the memory handed back after it.
  await new Promise((resolve) => setTimeout(resolve, 5000));
  const end = { rss: rssMiB(program), webRss: rssOf(web) };
  clearInterval(sampler);
  if (process.env.BENCH_OUT) {
    // Where the program's memory lies once the job has ended, for looking into.
    const maps = readFileSync(`/proc/${program}/smaps`, 'utf8').split(/\n(?=[0-9a-f]+-[0-9a-f]+ )/)
      .map((m) => ({ head: m.split('\n')[0], rss: Number(/\nRss:\s+(\d+)/.exec(m)?.[1] ?? 0) }))
      .sort((a, b) => b.rss - a.rss).slice(0, 15);
    writeFileSync(join(dirname(process.env.BENCH_OUT), `program.${name}.maps`),
      maps.map((m) => `${String(m.rss).padStart(9)} kB  ${m.head}`).join('\n') + '\n');
  }
  const page = await s.script('window.__bench.stop = true; return window.__bench;');
  const final = await counters(s);
  const last = lastWrite(join(folder, 'bench'));
  const share = perf ? saveShare(perfFile) : NaN;
  const curl = hasCurl && name === 'small' ? await curlRun(service, join(m.root, 'curl')) : null;

  const rows = [
    `window job "${name}": ${count} files of ${size} bytes, 10 at once; ${final.completed} completed, ` +
      `${final.failed} failed, ${fmt(seconds)} s`,
    `  ${'measure'.padEnd(44)} ${'measured'.padStart(12)}   goal`,
  ];
  const row = (what, value, goal) => rows.push(`  ${what.padEnd(44)} ${value.padStart(12)}   ${goal}`);
  row('program memory before (MiB)', fmt(before.rss), '');
  row('program memory growth, peak (MiB)', fmt(peak.rss - before.rss), '< 200');
  row('program memory growth, after the job (MiB)', fmt(end.rss - before.rss), 'none that stays');
  row('web process memory before (MiB)', fmt(before.webRss), '');
  row('web process memory growth, peak (MiB)', fmt(peak.webRss - before.webRss), '< 200');
  row('get_queue_status before the job, p50 / p99 (ms)',
    `${fmt(percentile(idle, 50))} / ${fmt(percentile(idle, 99))}`, '');
  row('get_queue_status as the page sees it, p50 (ms)', fmt(percentile(page.latencies, 50)), '');
  row('get_queue_status as the page sees it, p99 (ms)', fmt(percentile(page.latencies, 99)), '< 50');
  row('get_queue_status as the page sees it, max (ms)', fmt(Math.max(...page.latencies)), '');
  row('counters full after the last file (s)', page.full ? fmt((page.full - last) / 1000, 2) : 'never', '<= 2');
  row('program CPU, all threads (s)', fmt(after.cpu - before.cpu, 2), '');
  row('web process CPU (s)', fmt(after.webCpu - before.webCpu, 2), name === 'small' ? '< 0.3' : '');
  const webPart = (k) => fmt(after.webThreads[k] - before.webThreads[k], 2);
  row('  of it: main thread, GL rasterizer, other (s)',
    `${webPart('main')}, ${webPart('rasterizer')}, ${webPart('other')}`, '');
  row('state saves, share of program CPU (%)', fmt(share), '< 10');
  if (curl) {
    row('curl -Z on the same files: wall (s), CPU (s)', `${fmt(curl.wall, 2)}, ${fmt(curl.cpu, 2)}`, '');
    row('  curl CPU of its three runs (s)', curl.all.map((c) => fmt(c, 2)).join(', '), '');
    row('program CPU / curl CPU', fmt((after.cpu - before.cpu) / curl.cpu, 2), '<= 1.5');
  }
  report(rows);
  if (final.completed !== count) throw new Error(`${count - final.completed} files did not complete`);
}

for (const name of chosen) {
  test(`window job: ${name}`, { timeout: 4 * 3600 * 1000 }, (t) => job(t, name, CASES[name]));
}
