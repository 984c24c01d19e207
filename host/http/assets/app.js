// The console's pages. Every value from the archive is put into the page as
// text (textContent, attribute values), never as markup.
'use strict';

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name === 'class') node.className = value;
    else if (name.startsWith('on')) node.addEventListener(name.slice(2), value);
    else node.setAttribute(name, value === true ? '' : String(value));
  }
  for (const child of children.flat(Infinity)) {
    if (child === undefined || child === null) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

function svg(tag, attrs, ...children) {
  const node = document.createElementNS('http://www.w3.org/2000/svg', tag);
  for (const [name, value] of Object.entries(attrs || {})) node.setAttribute(name, String(value));
  for (const child of children.flat(Infinity)) {
    if (child === undefined || child === null) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

async function api(path, params) {
  const query = new URLSearchParams();
  for (const [name, value] of Object.entries(params || {})) {
    if (value !== undefined && value !== null && value !== '') query.set(name, value);
  }
  const response = await fetch('/api' + path + (query.toString() ? '?' + query : ''), { headers: { Accept: 'application/json' } });
  const body = await response.json().catch(() => ({ error: 'the console sent no JSON' }));
  if (!response.ok) throw new Error(body.error || response.statusText);
  return body;
}

function currentParams() {
  return Object.fromEntries(new URLSearchParams(location.search));
}

function go(path, params) {
  const query = new URLSearchParams();
  for (const [name, value] of Object.entries(params || {})) if (value) query.set(name, value);
  history.pushState(null, '', path + (query.toString() ? '?' + query : ''));
  render();
}

// A form of filters whose fields are named after the query parameters.
function filterForm(fields, values, onSubmit) {
  const form = el('form', { class: 'filters', onsubmit: (event) => {
    event.preventDefault();
    const data = Object.fromEntries(new FormData(form));
    onSubmit(data);
  } });
  for (const field of fields) {
    let input;
    if (field.options) {
      input = el('select', { name: field.name }, field.options.map((o) => el('option', { value: o, selected: (values[field.name] || field.options[0]) === o }, o)));
    } else {
      input = el('input', { name: field.name, value: values[field.name] || '', placeholder: field.placeholder || '', type: field.type || 'text' });
    }
    form.append(el('label', {}, field.label, input));
  }
  form.append(el('button', { type: 'submit' }, 'Show'));
  return form;
}

function rowLink(kind, id) {
  return el('a', { href: `/row?kind=${encodeURIComponent(kind)}&id=${encodeURIComponent(id)}`, class: 'row-link' }, '#' + id);
}

function table(headers, rows, rowClass) {
  return el('table', {},
    el('thead', {}, el('tr', {}, headers.map((h) => el('th', {}, h)))),
    el('tbody', {}, rows.map((cells, i) => el('tr', { class: rowClass ? rowClass(i) : null }, cells))));
}

function empty(text) { return el('p', { class: 'empty' }, text); }

// The archive keeps nanoseconds; a person reads seconds.
function shortTime(text) { return (text || '').slice(0, 19); }

const timeFields = [
  { name: 'from', label: 'From', placeholder: 'YYYY-MM-DD HH:MM' },
  { name: 'to', label: 'To', placeholder: 'YYYY-MM-DD HH:MM' },
];
const kindField = { name: 'kind', label: 'Kind', options: ['syslog', 'w3c'] };

function pager(page, params, path) {
  if (!page.next_before) return '';
  return el('p', {}, el('button', { class: 'secondary', type: 'button', onclick: () => go(path, { ...params, before: page.next_before }) }, 'Older rows'));
}

async function alertsPage(root, params) {
  root.append(el('h1', {}, 'Recent alerts'),
    el('p', { class: 'note' }, 'Rows a rule fired on and sent its alerts for. Rows a threshold held back, and firings a suppression window kept quiet, are in the archive search.'),
    filterForm([{ name: 'rule', label: 'Rule' }, { name: 'computer', label: 'Computer' },
      { name: 'level', label: 'Level', type: 'number' }, ...timeFields, kindField], params,
      (data) => go('/alerts', data)));
  const page = await api('/alerts', params);
  if (page.rows.length === 0) { root.append(empty('No rule has fired here yet.')); return; }
  root.append(table(['Row', 'Received', 'Computer', 'Rule', 'Level', 'Text'], page.rows.map((r) => [
    el('td', {}, rowLink(r.kind, r.id)), el('td', {}, shortTime(r.received_at)), el('td', {}, r.computer),
    el('td', { class: 'rule' }, r.rule), el('td', {}, el('span', { class: 'level' }, r.level ?? '')),
    el('td', { class: 'text' }, r.text)])), pager(page, params, '/alerts'));
}

// Bucket starts as the archive writes them, to dates and back, so that a
// chart shows empty minutes, hours or days as gaps instead of hiding them.
const steps = { minute: 60e3, hour: 3600e3, day: 86400e3 };
function parseBucket(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})(?: (\d{2})(?::(\d{2}))?)?/.exec(text);
  return m ? new Date(+m[1], m[2] - 1, +m[3], +(m[4] || 0), +(m[5] || 0)) : null;
}
function formatBucket(date, bucket) {
  const p = (n) => String(n).padStart(2, '0');
  const day = `${date.getFullYear()}-${p(date.getMonth() + 1)}-${p(date.getDate())}`;
  if (bucket === 'day') return day;
  if (bucket === 'hour') return `${day} ${p(date.getHours())}`;
  return `${day} ${p(date.getHours())}:${p(date.getMinutes())}`;
}
// At least a day of hours, an hour of minutes or two weeks of days, ending now
// (or at the last bucket, when it is later), so one busy minute reads as one.
const spans = { minute: 60, hour: 24, day: 14 };
function filledBuckets(buckets, bucket) {
  const first = parseBucket(buckets[0].start);
  const last = parseBucket(buckets[buckets.length - 1].start);
  if (!first || !last) return buckets;
  const now = parseBucket(formatBucket(new Date(), bucket));
  const end = now > last ? now : last;
  let start = new Date(end.getTime() - (spans[bucket] - 1) * steps[bucket]);
  if (first < start) start = first;
  if ((end - start) / steps[bucket] > 400) return buckets;
  const known = new Map(buckets.map((b) => [b.start, b]));
  const out = [];
  for (let t = start; t <= end; t = new Date(t.getTime() + steps[bucket])) {
    const label = formatBucket(t, bucket);
    out.push(known.get(label) || { start: label, count: 0, fired: 0 });
  }
  return out.length ? out : buckets;
}

function chart(series, bucket) {
  const buckets = filledBuckets(series.buckets, bucket);
  const width = 400, height = 120, left = 34, bottom = 18;
  const max = Math.max(1, ...buckets.map((b) => b.count));
  const slot = (width - left) / buckets.length;
  // Two series on one scale: every row the rule matched, and in front the
  // rows it fired on; the heading names both in their colours.
  const bar = (cls, b, i, n) => {
    const h = (height - bottom - 6) * n / max;
    return svg('rect', { class: cls, x: left + i * slot + slot * 0.1, y: height - bottom - h, width: Math.max(1, slot * 0.8), height: h },
      svg('title', {}, `${b.start}: ${b.count} matched, ${b.fired} fired`));
  };
  const matched = buckets.map((b, i) => bar('bar', b, i, b.count));
  const fired = buckets.map((b, i) => bar('bar fired', b, i, b.fired));
  return el('section', { class: 'chart', 'data-rule': series.rule },
    el('h2', {}, series.rule, ' — ', el('span', { class: 'key matched' }, `${series.total} matched`), ', ',
      el('span', { class: 'key fired' }, `${series.fired} fired`)),
    svg('svg', { viewBox: `0 0 ${width} ${height}`, role: 'img', 'aria-label': `hits of ${series.rule} per ${bucket}` },
      svg('line', { class: 'axis', x1: left, y1: height - bottom, x2: width, y2: height - bottom }),
      svg('line', { class: 'axis', x1: left, y1: 4, x2: left, y2: height - bottom }),
      svg('text', { x: left - 4, y: 12, 'text-anchor': 'end' }, String(max)),
      svg('text', { x: left - 4, y: height - bottom, 'text-anchor': 'end' }, '0'),
      svg('text', { x: left, y: height - 4 }, buckets[0].start),
      svg('text', { x: width, y: height - 4, 'text-anchor': 'end' }, buckets[buckets.length - 1].start),
      svg('g', { class: 'series matched' }, matched), svg('g', { class: 'series fired' }, fired)));
}

async function rulesPage(root, params) {
  root.append(el('h1', {}, 'Rule hits over time'),
    filterForm([{ name: 'bucket', label: 'Per', options: ['hour', 'minute', 'day'] }, ...timeFields, kindField], params,
      (data) => go('/rules', data)));
  const hits = await api('/hits', params);
  root.append(el('p', { class: 'note' }, `Rows each rule matched since ${hits.from}, per ${hits.bucket}, and of them the rows it fired on (the rest a threshold held back or a suppression window kept quiet); the noisiest rule first.`));
  if (hits.rules.length === 0) { root.append(empty('No rule has marked a row in this time.')); return; }
  root.append(el('div', { class: 'charts' }, hits.rules.map((s) => chart(s, hits.bucket))));
}

async function computersPage(root, params) {
  root.append(el('h1', {}, 'Computers'),
    filterForm([{ name: 'silent_after', label: 'Silent after (seconds)', type: 'number' }], params,
      (data) => go('/computers', data)));
  const answer = await api('/computers', params);
  if (answer.computers.length === 0) { root.append(empty('No computer has reported yet.')); return; }
  root.append(table(['Computer', 'Kind', 'Rows received', 'Rows archived', 'Last rows seen', ''],
    answer.computers.map((c) => [el('td', {}, c.computer), el('td', {}, c.kind),
      el('td', { class: 'number' }, c.received), el('td', { class: 'number' }, c.archived),
      el('td', {}, shortTime(c.last_seen) || 'never'), el('td', {}, c.silent ? el('span', { class: 'badge' }, 'silent') : '')]),
    (i) => (answer.computers[i].silent ? 'silent' : null)),
  el('p', { class: 'note' }, `Rows since ${shortTime(answer.since)}. A computer is silent when it sent no rows for ${answer.silent_after} seconds (now: ${shortTime(answer.now)}); a listed computer with no rows in that time shows "never".`));
}

async function searchPage(root, params) {
  root.append(el('h1', {}, 'Archive search'),
    filterForm([...timeFields, { name: 'computer', label: 'Computer' }, { name: 'rule', label: 'Rule' },
      { name: 'text', label: 'Text contains' }, kindField], params, (data) => go('/search', data)));
  const page = await api('/search', params);
  if (page.rows.length === 0) { root.append(empty('No archived row matches.')); return; }
  const kind = params.kind || 'syslog';
  const detail = kind === 'w3c' ? 'CS_URI_STEM' : 'PROGRAM';
  root.append(table(['Row', 'Received', 'Computer', detail === 'PROGRAM' ? 'Program' : 'URI', 'Rule', 'Message'],
    page.rows.map((r) => [el('td', {}, rowLink(r.kind, r.id)), el('td', {}, shortTime(r.fields.RECEIVED_AT)),
      el('td', {}, r.fields.SOURCE_COMPUTER), el('td', {}, r.fields[detail]), el('td', {}, r.fields.RULE_NAME),
      el('td', { class: 'text' }, r.fields.MESSAGE)])), pager(page, params, '/search'));
}

async function rowPage(root, params) {
  const row = await api(`/rows/${encodeURIComponent(params.kind || 'syslog')}/${encodeURIComponent(params.id || '0')}`);
  root.append(el('h1', {}, `Archived ${row.kind} row #${row.id}`),
    el('dl', { class: 'row' }, Object.entries(row.fields).map(([name, value]) => [el('dt', {}, name), el('dd', {}, value)])));
}

async function configPage(root) {
  const config = await api('/config');
  root.append(el('h1', {}, 'Configuration'), el('p', {}, 'File: ', config.file || '(given as text)'));
  for (const c of config.computers) {
    root.append(el('h2', {}, c.name || 'Every other computer', c.enabled ? '' : ' (disabled)'),
      el('p', { class: 'note' }, `Accepts ${[c.accepts_syslog && 'syslog', c.accepts_w3c && 'W3C'].filter(Boolean).join(' and ') || 'nothing'}; weekly schedule: ${c.schedule || 'none'}`));
    if (c.rules.length === 0) { root.append(empty('No rules.')); continue; }
    root.append(table(['Rule', 'Kind', 'Level', 'Filter', 'Threshold', 'Schedule'], c.rules.map((r) => [
      el('td', {}, r.name), el('td', {}, r.kind), el('td', {}, r.alert_level), el('td', { class: 'text' }, r.filter),
      el('td', {}, r.threshold ? `${r.threshold.count} in ${r.threshold.interval} s` : '—'), el('td', {}, r.schedule_mode)])));
  }
}

const pages = { alerts: alertsPage, rules: rulesPage, computers: computersPage, search: searchPage, config: configPage, row: rowPage };

async function render() {
  const name = location.pathname.replace(/^\//, '') || 'alerts';
  for (const link of document.querySelectorAll('nav a')) link.classList.toggle('current', link.dataset.page === name);
  const root = document.getElementById('page');
  const status = document.getElementById('status');
  root.replaceChildren();
  document.body.dataset.state = 'loading';
  try {
    await (pages[name] || alertsPage)(root, currentParams());
    status.textContent = 'Updated ' + new Date().toLocaleTimeString();
    document.body.dataset.state = 'ready';
  } catch (error) {
    root.append(el('p', { class: 'error' }, String(error.message || error)));
    document.body.dataset.state = 'error';
  }
}

window.addEventListener('popstate', render);
document.addEventListener('DOMContentLoaded', render);
