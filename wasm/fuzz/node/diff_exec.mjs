// Differential execution: valid random modules from binaryen's translate-to-fuzz, run by the
// engine (wasm-diff run) and by Node's own WebAssembly; every import call, result, trap,
// exported global and memory must agree. The engine's native tier must agree with its
// interpreter on all of that and on the fuel used by every call.
//
//   node diff_exec.mjs --wasm-diff PATH --wasm-validate PATH [--count N] [--seed S] [--jobs J] [--out DIR]
//
// The count defaults to QB_WASM_DIFF_COUNT (or 4). Every imported function, whatever binaryen
// meant by it, is the same stub on both sides: it records its arguments and returns zeros.
// wabt's wasm-validate checks each module first: one that leaves the feature set (binaryen
// emits a few function-reference instructions) must be refused by the engine too, and is
// then skipped.
import { execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, mkdirSync, copyFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const run = promisify(execFile);
const here = dirname(fileURLToPath(import.meta.url));
const WASM_OPT = join(here, 'node_modules', 'binaryen', 'bin', 'wasm-opt');

// Exactly the engine's feature set.
const FEATURES = [
  '--mvp-features', '--enable-sign-ext', '--enable-mutable-globals',
  '--enable-nontrapping-float-to-int', '--enable-bulk-memory', '--enable-multivalue',
  '--enable-reference-types',
];

function arg(name, dflt) {
  const i = process.argv.indexOf(name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : dflt;
}
const wasmDiff = arg('--wasm-diff');
const wasmValidate = arg('--wasm-validate', 'wasm-validate');
const count = Number(arg('--count', process.env.QB_WASM_DIFF_COUNT || 4));
let seed = BigInt(arg('--seed', String(Date.now())));
const jobs = Number(arg('--jobs', 4));
const outDir = arg('--out', '.');
if (!wasmDiff) {
  console.error('usage: node diff_exec.mjs --wasm-diff PATH [--count N] [--seed S] [--jobs J] [--out DIR]');
  process.exit(2);
}

// xorshift64* for the input bytes: reproducible from the seed.
function randomBytes(s, n) {
  let x = s ^ 0x9e3779b97f4a7c15n;
  if (x === 0n) x = 1n;
  const b = Buffer.alloc(n);
  const M = (1n << 64n) - 1n;
  for (let i = 0; i < n; i += 8) {
    x ^= x >> 12n; x ^= (x << 25n) & M; x ^= x >> 27n;
    let v = (x * 0x2545f4914f6cdd1dn) & M;
    for (let k = 0; k < 8 && i + k < n; ++k) { b[i + k] = Number(v & 0xffn); v >>= 8n; }
  }
  return b;
}

const f32 = new Float32Array(1), u32 = new Uint32Array(f32.buffer);
const f64 = new Float64Array(1), u64 = new BigUint64Array(f64.buffer);
function fmt(type, v) {
  switch (type) {
    case 'i32': return String(v | 0);
    case 'i64': return String(BigInt.asIntN(64, v));
    case 'f32':
      if (Number.isNaN(v)) return 'nan';
      f32[0] = v; return 'f32:' + u32[0].toString(16).padStart(8, '0');
    case 'f64':
      if (Number.isNaN(v)) return 'nan';
      f64[0] = v; return 'f64:' + u64[0].toString(16).padStart(16, '0');
    default: return v === null ? 'null' : 'ref';
  }
}
function zero(type) {
  return type === 'i64' ? 0n : type === 'f32' || type === 'f64' || type === 'i32' ? 0 : null;
}

function trapKind(e) {
  if (e instanceof RangeError && /call stack/i.test(e.message)) return 'stack';
  if (!(e instanceof WebAssembly.RuntimeError)) return 'host';
  const m = e.message;
  if (/unreachable/.test(m)) return 'unreachable';
  if (/null function|signature mismatch/.test(m)) return 'indirect';
  if (/divide by zero|remainder by zero/.test(m)) return 'div0';
  if (/unrepresentable in integer/.test(m)) return 'trunc';
  if (/divide result unrepresentable/.test(m)) return 'overflow';
  if (/\btable\b|element segment/.test(m)) return 'table';
  if (/memory|data segment/.test(m)) return 'memory';
  return 'other: ' + m;
}

function fnv(bytes) {
  let h = 1469598103934665603n;
  const M = (1n << 64n) - 1n;
  for (const b of bytes) h = ((h ^ BigInt(b)) * 1099511628211n) & M;
  return h.toString();
}

function runInNode(bytes, desc) {
  const events = [];
  const imports = {};
  for (const im of desc.imports) {
    imports[im.module] ??= {};
    let v;
    if (im.kind === 'func') {
      v = (...args) => {
        events.push(['call ' + im.module + '.' + im.name, ...im.params.map((t, k) => fmt(t, args[k]))].join(' '));
        if (im.results.length > 1) return im.results.map(zero);
        return im.results.length ? zero(im.results[0]) : undefined;
      };
    } else if (im.kind === 'global') {
      v = new WebAssembly.Global({ value: im.type, mutable: im.mutable }, zero(im.type));
    } else if (im.kind === 'memory') {
      v = new WebAssembly.Memory({ initial: im.min, ...(im.max !== undefined ? { maximum: im.max } : {}) });
    } else {
      v = new WebAssembly.Table({ element: im.elem === 'funcref' ? 'anyfunc' : im.elem, initial: im.min,
        ...(im.max !== undefined ? { maximum: im.max } : {}) });
    }
    imports[im.module][im.name] = v;
  }
  let inst;
  try {
    inst = new WebAssembly.Instance(new WebAssembly.Module(bytes), imports);
    events.push('instantiate ok');
  } catch (e) {
    events.push('instantiate trap ' + trapKind(e));
    return events;
  }
  for (const ex of desc.exports) {
    if (ex.kind !== 'func') continue;
    let ev = 'export ' + ex.name;
    let stop = false;
    try {
      let r = inst.exports[ex.name](...ex.params.map(zero));
      if (ex.results.length === 1) r = [r];
      else if (ex.results.length === 0) r = [];
      ev += ' ->' + ex.results.map((t, k) => ' ' + fmt(t, r[k])).join('');
    } catch (e) {
      const k = trapKind(e);
      ev += ' trap ' + k;
      stop = k === 'stack' || k === 'host';
    }
    events.push(ev);
    if (stop) break;
  }
  for (const ex of desc.exports) {
    if (ex.kind === 'global') {
      const g = inst.exports[ex.name];
      events.push('global ' + ex.name + ' ' + fmt(ex.type, g.value));
    } else if (ex.kind === 'memory') {
      const buf = new Uint8Array(inst.exports[ex.name].buffer);
      events.push('memory ' + ex.name + ' ' + buf.length + ' ' + fnv(buf));
    }
  }
  return events;
}

// The engine may stop deeper or shallower on deep recursion: compare up to the first stack
// exhaustion on either side.
function cut(events) {
  const i = events.findIndex((e) => / trap stack$/.test(e));
  return i < 0 ? events : events.slice(0, i);
}

// V8 has one text for a float-to-integer truncation out of range and of NaN; the engine tells
// "integer overflow" from "invalid conversion to integer".
function sameTrunc(ours, theirs) {
  const m = / trap (overflow|conversion)$/.exec(ours ?? '');
  return m !== null && theirs === ours.slice(0, m.index) + ' trap trunc';
}

const work = mkdtempSync(join(tmpdir(), 'qb-wasm-diff-'));
let compared = 0, skipped = 0, failed = 0, nativeFuncs = 0, allFuncs = 0;

async function one(i) {
  const s = seed + BigInt(i);
  const dat = join(work, `m${i}.dat`), wasm = join(work, `m${i}.wasm`);
  writeFileSync(dat, randomBytes(s, 16384));
  await run(process.execPath, [WASM_OPT, dat, '-ttf', ...FEATURES, '--denan', '-o', wasm]);
  const bytes = readFileSync(wasm);
  const wabtOk = await run(wasmValidate, ['--disable-simd', wasm]).then(() => true, () => false);
  const { stdout } = await run(wasmDiff, ['run', wasm], { maxBuffer: 1 << 28 });
  const ours = JSON.parse(stdout);
  const nat = JSON.parse((await run(wasmDiff, ['run', '--native', wasm], { maxBuffer: 1 << 28 })).stdout);
  nativeFuncs += nat.native_funcs ?? 0;
  allFuncs += nat.funcs ?? 0;
  const fail = (why) => {
    failed++;
    mkdirSync(outDir, { recursive: true });
    const keep = join(outDir, `wasm-diff-exec-${s}.wasm`);
    copyFileSync(wasm, keep);
    console.log(`DISAGREE seed ${s} (${keep}): ${why}`);
  };
  if (ours.valid !== wabtOk) {
    return fail(`engine ${ours.valid ? 'accepts' : 'refuses (' + ours.error + ')'}, wasm-validate ${wabtOk ? 'accepts' : 'refuses'}`);
  }
  if (!ours.valid) { skipped++; return; }
  if (JSON.stringify(ours.events) !== JSON.stringify(nat.events) || JSON.stringify(ours.fuel) !== JSON.stringify(nat.fuel)) {
    const k = ours.events.findIndex((e, i) => e !== nat.events[i]);
    return fail(`tiers differ: event ${k}: interpreter "${ours.events[k]}", native "${nat.events[k]}"` +
      (k < 0 ? `; fuel ${JSON.stringify(ours.fuel)} vs ${JSON.stringify(nat.fuel)}` : ''));
  }
  const theirs = runInNode(bytes, ours);
  const a = cut(ours.events), b = cut(theirs);
  for (let k = 0; k < Math.max(a.length, b.length); ++k) {
    if (a[k] !== b[k] && !sameTrunc(a[k], b[k])) return fail(`event ${k}: engine "${a[k]}", node "${b[k]}"`);
  }
  compared++;
}

const queue = [...Array(count).keys()];
await Promise.all([...Array(Math.min(jobs, count)).keys()].map(async () => {
  while (queue.length) {
    const i = queue.shift();
    try { await one(i); } catch (e) { failed++; console.log(`ERROR seed ${seed + BigInt(i)}: ${e.message}`); }
  }
}));
console.log(`seed ${seed}: ${count} modules, ${compared} compared, ${skipped} skipped (outside the feature set), ${failed} disagreements; ${nativeFuncs} of ${allFuncs} functions in the native tier`);
process.exit(failed ? 1 : 0);
