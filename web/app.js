// app.js - the commissioning page: watch table, force/release/write once, trend, log and figures.
// Everything comes from plc-host over one event stream (api/stream); actions are small JSON posts.
'use strict';

const TREND_ROWS_MAX = 15000; // every scan of the last 5 minutes at 20 ms
const LOG_ROWS_MAX = 500;

const page = {
  vars: [],          // {index, name, type, group, kind, retained}, in trace order
  rows: new Map(),   // index -> {tr, value, forced, trend}
  data: [],          // [tick, ms, value per variable]
  trended: new Set(),// indices shown on the trend
  graph: null,
  graphLabels: '',
  paused: false,
  windowS: 60,
  t0: null,          // ms of the first trace seen, the trend's zero
  events: 0,
  eventsAtLast: 0,
  lastRate: 0,
};

// The token has set the page's cookie; keep it out of the address bar and of screenshots.
if (location.search) history.replaceState(null, '', location.pathname);

const $ = (id) => document.getElementById(id);

function say(text, ok) {
  const m = $('message');
  m.textContent = text;
  m.className = ok ? 'ok' : 'error';
}

async function post(path, body) {
  let reply;
  try {
    const r = await fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                  body: JSON.stringify(body) });
    reply = await r.json();
    if (!r.ok) { say(reply.error || ('HTTP ' + r.status), false); return null; }
  } catch (e) {
    say('plc-host does not answer: ' + e, false);
    return null;
  }
  return reply;
}

function el(tag, props, ...children) {
  const e = document.createElement(tag);
  Object.assign(e, props || {});
  for (const c of children) e.append(c);
  return e;
}

function buildTable() {
  const body = document.querySelector('#vars tbody');
  let group = null;
  for (const v of page.vars) {
    if (v.group !== group) {
      group = v.group;
      const th = el('th', { colSpan: 7, textContent: group === '' ? 'program' : group });
      const g = el('tr', { className: 'group' }, th);
      g.dataset.group = group;
      body.append(g);
    }
    const input = el('input', { className: 'literal', type: 'text', placeholder: v.type });
    const force = el('button', { className: 'force', type: 'button', textContent: 'Force',
                                 title: 'hold this value; the program cannot overwrite it' });
    const release = el('button', { className: 'release', type: 'button', textContent: 'Release' });
    const write = el('button', { className: 'write', type: 'button', textContent: 'Write',
                                 title: 'apply for one scan; the program may overwrite it afterwards' });
    const trend = el('input', { className: 'trend', type: 'checkbox', disabled: v.kind === 16 });
    const value = el('td', { className: 'value' });
    const forced = el('td', { className: 'forced' });
    const shortName = v.group === '' ? v.name : v.name.slice(v.group.length + 1);
    const type = el('td', { textContent: v.type });
    if (v.retained) type.append(' ', el('span', { className: 'retained', textContent: 'R', title: 'retained across restarts' }));
    const tr = el('tr', {}, el('td', { textContent: shortName, title: v.name }), type,
                  value, forced, el('td', {}, input), el('td', {}, force, release, write), el('td', {}, trend));
    tr.dataset.name = v.name;
    tr.dataset.group = v.group;
    tr.dataset.index = v.index;
    body.append(tr);
    page.rows.set(v.index, { tr, value, forced, trend, input });
    const act = async (path, withValue) => {
      const body = { index: v.index };
      if (withValue) body.value = input.value.trim();
      const r = await post(path, body);
      if (!r) return;
      if (path === 'api/force') say(`${v.name} forced to ${r.value}`, true);
      if (path === 'api/release') say(`${v.name} released`, true);
      if (path === 'api/write') say(`${v.name} := ${r.value} for ${r.scans} scan${r.scans === 1 ? '' : 's'}`, true);
    };
    force.onclick = () => act('api/force', true);
    write.onclick = () => act('api/write', true);
    release.onclick = () => act('api/release', false);
    input.onkeydown = (e) => { if (e.key === 'Enter') act('api/force', true); };
    trend.onchange = () => { if (trend.checked) page.trended.add(v.index); else page.trended.delete(v.index); drawTrend(true); };
    if (v.group === '' && v.type === 'BOOL') { trend.checked = true; page.trended.add(v.index); }
  }
  $('count').textContent = `(${page.vars.length} variables)`;
}

function applyFilter() {
  const f = $('filter').value.trim().toUpperCase();
  const shownGroups = new Set();
  for (const { tr } of page.rows.values()) {
    const show = f === '' || tr.dataset.name.toUpperCase().includes(f);
    tr.hidden = !show;
    if (show) shownGroups.add(tr.dataset.group);
  }
  for (const g of document.querySelectorAll('#vars tr.group')) g.hidden = !shownGroups.has(g.dataset.group);
}

function showValues(values, forced) {
  page.vars.forEach((v, i) => {
    const row = page.rows.get(v.index);
    if (values && row.value.textContent !== values[i]) row.value.textContent = values[i];
    if (forced) {
      const f = forced[v.index] || '';
      if (row.forced.textContent !== f) row.forced.textContent = f;
      row.tr.classList.toggle('is-forced', f !== '');
    }
  });
}

function fmt(n, digits) { return n === undefined || n === null ? '-' : Number(n).toFixed(digits); }
function us(ns) { return ns === undefined ? '-' : (ns / 1000).toFixed(1) + ' µs'; }

// Bucket 0: below 1 µs; bucket i: [2^(i-1), 2^i) µs; the last one: everything above.
function histogram(h) {
  if (!h) return '-';
  const name = (i) => i === 0 ? '<1µs' : i === h.length - 1 ? `≥${2 ** (i - 1)}µs` : `${2 ** (i - 1)}-${2 ** i}µs`;
  return h.map((n, i) => [n, i]).filter(([n]) => n > 0).map(([n, i]) => `${name(i)}: ${n}`).join('  ') || 'empty';
}

function fillTable(id, rows) {
  const body = document.querySelector(`#${id} tbody`);
  body.replaceChildren(...rows.map(([k, v]) => el('tr', {}, el('td', { textContent: k }), el('td', { textContent: v }))));
}

function showStatus(s) {
  const st = $('state');
  st.textContent = s.state;
  st.className = 'state ' + s.state;
  $('stop').disabled = s.state !== 'running';
  $('start').disabled = s.state === 'running';
  $('tick').textContent = 'tick ' + s.tick;
  const t = s.task;
  if (t) {
    fillTable('task', [
      ['period', t.period_ms + ' ms'], ['scans', t.scans], ['missed expiries', t.missed], ['overruns', t.overruns],
      ['log messages dropped', t.log_dropped],
      ['lateness last', us(t.lateness_last_ns)], ['lateness min', us(t.lateness_min_ns)],
      ['lateness mean', us(t.lateness_mean_ns)], ['lateness max', us(t.lateness_max_ns)],
      ['execution last', us(t.exec_last_ns)], ['execution min', us(t.exec_min_ns)],
      ['execution mean', us(t.exec_mean_ns)], ['execution max', us(t.exec_max_ns)],
      ['lateness histogram', histogram(t.lateness_hist)],
    ]);
  } else {
    fillTable('task', [['statistics', 'not exported by this library']]);
  }
  $('reset-stats').hidden = !t;
  const h = s.host;
  const rows = [
    ['traces received', s.traces.received], ['traces lost', s.traces.lost], ['streams open', h.streams],
    ['updates dropped (this page)', s.dropped], ['events per second (this page)', fmt(page.lastRate, 1)],
    ['memory', fmt(h.rss_bytes / 1048576, 1) + ' MiB'], ['CPU time', fmt(h.cpu_s, 2) + ' s'],
    ['up', fmt(h.uptime_s, 0) + ' s'], ['PLC starts', s.starts],
  ];
  if (s.retain) {
    const r = s.retain;
    const from = ['defaults', 'current file', 'backup file'][r.restored_from] ?? r.restored_from;
    rows.push(['retain restored from', from], ['retain file at start', r.current_file],
              ['retain backup at start', r.backup_file],
              ['retain saves ok / failed', `${r.saves_ok} / ${r.saves_failed}`],
              ['last retain save', r.last_save === 1 ? 'ok' : r.last_save === 0 ? `failed (error ${r.last_error})` : 'none yet']);
  }
  fillTable('hostfig', rows);
}

function pad(n, w) { return String(n).padStart(w, '0'); }

function addLogs(logs) {
  const body = document.querySelector('#log tbody');
  for (const m of logs) {
    const d = new Date(m.sec * 1000 + Math.floor(m.nsec / 1e6));
    const time = `${pad(d.getUTCHours(), 2)}:${pad(d.getUTCMinutes(), 2)}:${pad(d.getUTCSeconds(), 2)}.${pad(d.getUTCMilliseconds(), 3)}`;
    const tr = el('tr', { className: 'level-' + m.level }, el('td', { textContent: m.level_name }),
                  el('td', { textContent: m.n }), el('td', { textContent: m.tick }), el('td', { textContent: time }),
                  el('td', { textContent: m.text }));
    body.prepend(tr);
  }
  while (body.rows.length > LOG_ROWS_MAX) body.deleteRow(body.rows.length - 1);
}

function addTraces(traces) {
  for (const row of traces) {
    if (page.t0 === null) page.t0 = row[1];
    page.data.push(row);
  }
  if (page.data.length > TREND_ROWS_MAX) page.data.splice(0, page.data.length - TREND_ROWS_MAX);
}

function trendColumns() { return page.vars.map((v, i) => [v, i]).filter(([v]) => page.trended.has(v.index)); }

// Redraws the last window unless paused or zoomed in (then the view stays where the user put it).
function drawTrend(force) {
  if (!force && (page.paused || (page.graph && page.graph.isZoomed('x')))) return;
  const cols = trendColumns();
  if (cols.length === 0 || page.data.length === 0) return;
  const last = page.data[page.data.length - 1][1];
  const from = last - page.windowS * 1000;
  let start = page.data.length - 1;
  while (start > 0 && page.data[start - 1][1] >= from) start--;
  const file = [];
  for (let r = start; r < page.data.length; r++) {
    const row = page.data[r];
    const out = [(row[1] - page.t0) / 1000];
    for (const [, i] of cols) out.push(row[2 + i]);
    file.push(out);
  }
  const labels = ['time (s)', ...cols.map(([v]) => v.name)];
  const series = {};
  for (const [v] of cols) if (v.type === 'BOOL') series[v.name] = { stepPlot: true };
  const key = labels.join('|');
  if (!page.graph) {
    page.graph = new Dygraph($('trend'), file, {
      labels, series, labelsDiv: $('trend-legend'), legend: 'always', connectSeparatedPoints: false,
      xlabel: 'seconds since the page started', animatedZooms: false,
    });
  } else {
    const opts = { file };
    if (key !== page.graphLabels) { opts.labels = labels; opts.series = series; }
    if (force && !page.paused) opts.dateWindow = null;
    page.graph.updateOptions(opts);
  }
  page.graphLabels = key;
}

function exportCsv() {
  if (!page.graph) { say('nothing to export yet: choose variables for the trend', false); return; }
  const [x0, x1] = page.graph.xAxisRange();
  const cols = trendColumns();
  const lines = ['tick,time_s,' + cols.map(([v]) => v.name).join(',')];
  for (const row of page.data) {
    const t = (row[1] - page.t0) / 1000;
    if (t < x0 || t > x1) continue;
    lines.push([row[0], t.toFixed(3), ...cols.map(([, i]) => row[2 + i])].join(','));
  }
  const url = URL.createObjectURL(new Blob([lines.join('\n') + '\n'], { type: 'text/csv' }));
  const a = el('a', { href: url, download: 'trend.csv' });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
  say(`exported ${lines.length - 1} rows (${x0.toFixed(2)} s to ${x1.toFixed(2)} s)`, true);
}

function connect() {
  const source = new EventSource('api/stream');
  source.onopen = () => { $('conn').textContent = 'live'; };
  source.onerror = () => { $('conn').textContent = 'reconnecting…'; };
  source.onmessage = (e) => {
    const ev = JSON.parse(e.data);
    page.events++;
    if (ev.traces) addTraces(ev.traces);
    if (ev.values || ev.forced) showValues(ev.values, ev.forced);
    if (ev.status) showStatus(ev.status);
    if (ev.logs) addLogs(ev.logs);
  };
}

async function main() {
  const r = await fetch('api/vars');
  if (!r.ok) { say('plc-host refused the page: ' + ((await r.json()).error || r.status), false); return; }
  const info = await r.json();
  page.vars = info.vars;
  document.title = `${info.library} - plc-host`;
  $('title').textContent = `${info.library} · tick ${info.tick_ms} ms`;
  buildTable();
  $('filter').oninput = applyFilter;
  $('stop').onclick = async () => { if (await post('api/plc', { action: 'stop' })) say('PLC stopped', true); };
  $('start').onclick = async () => { if (await post('api/plc', { action: 'start' })) say('PLC started', true); };
  $('reset-stats').onclick = async () => { if (await post('api/stats', { action: 'reset' })) say('task statistics reset', true); };
  $('window').onchange = () => { page.windowS = Number($('window').value); drawTrend(true); };
  $('pause').onclick = () => {
    page.paused = !page.paused;
    $('pause').textContent = page.paused ? 'Resume' : 'Pause';
    if (!page.paused) drawTrend(true);
  };
  $('live').onclick = () => { page.paused = false; $('pause').textContent = 'Pause'; drawTrend(true); };
  $('export').onclick = exportCsv;
  connect();
  setInterval(() => drawTrend(false), 250);
  setInterval(() => { page.lastRate = page.events - page.eventsAtLast; page.eventsAtLast = page.events; }, 1000);
}

// The browser test reads the trend through the chart itself.
window.plcPage = page;
main();
