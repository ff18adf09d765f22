// The board page: one view of one gateway, fed by the runner's events (server-sent) and driving
// its control API. Every operation is a command of the runner's table; the page holds no logic
// of the board. The view takes the API's base path, so that a list of gateways can open one
// view per gateway.
'use strict';

const token = new URLSearchParams(location.search).get('token');

function withToken(path) {
  return token ? path + (path.includes('?') ? '&' : '?') + 'token=' + encodeURIComponent(token)
               : path;
}

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  for (const c of children) e.append(c);
  return e;
}

function BoardView(base) {
  const $ = (id) => document.getElementById(id);
  const answer = $('answer');
  let pendingId = null;  // the messageId of the command whose reply the composer waits for
  let points = [];

  async function call(name, args, body) {
    const r = await fetch(withToken(base + '/api/' + name), {
      method: 'POST',
      headers: { 'Content-Type': body ? 'application/octet-stream' : 'application/json' },
      body: body || JSON.stringify(args || {}),
    });
    const a = await r.json();
    answer.textContent = a.text;
    answer.className = 'answer' + (a.ok ? '' : ' error');
    return a;
  }

  function flash(id) {
    const e = $(id);
    e.classList.add('busy');
    clearTimeout(e._t);
    e._t = setTimeout(() => e.classList.remove('busy'), 120);
  }

  function time(t) { return el('span', { class: 't' }, Number(t).toFixed(3)); }

  function prepend(list, node, keep) {
    list.prepend(node);
    while (list.children.length > keep) list.lastElementChild.remove();
  }

  // --- readings and the plot -------------------------------------------------------------
  const series = [];  // "DEVICE.point", in the order they first came
  const data = [[]];  // x: virtual seconds, then one array per series
  let plot = null;
  const keep = 600;
  const shown = new Map();  // what the user chose to show or hide, kept across new series

  function readingRow(key) {
    let row = document.querySelector(`#readings tr[data-point="${CSS.escape(key)}"]`);
    if (!row) {
      const [dev, pt] = key.split('.');
      row = el('tr', { 'data-point': key }, el('td', {}, dev), el('td', {}, pt),
               el('td', { class: 'value' }, ''));
      $('readings').tBodies[0].append(row);
    }
    return row;
  }

  function makePlot() {
    if (typeof uPlot === 'undefined') {
      $('plot').textContent = 'plot library not installed (make deps vendors uPlot)';
      return;
    }
    if (plot) plot.destroy();
    const width = Math.max(300, $('plot').clientWidth || 340);
    plot = new uPlot({
      width, height: 220,
      scales: { x: { time: false } },
      // Every point has its line; those of the first device are shown at first, a click on a
      // name in the legend shows or hides one (readings of a device share a scale better).
      series: [{ label: 't (s)' }].concat(series.map((s, i) => ({
        label: s, stroke: `hsl(${(i * 47) % 360} 65% 42%)`, spanGaps: false,
        show: shown.has(s) ? shown.get(s) : s.split('.')[0] === series[0].split('.')[0],
      }))),
      axes: [{}, { size: 64 }],
      legend: { show: true, live: false },
      hooks: { setSeries: [(u, i) => { if (i) shown.set(series[i - 1], u.series[i].show); }] },
    }, data, $('plot'));
  }

  function telemetry(e) {
    let msg;
    try { msg = JSON.parse(e.payload); } catch (_) { return; }
    const values = {};
    for (const entry of msg.data || []) {
      for (const [k, v] of Object.entries(entry)) {
        if (k === 'deviceId') continue;
        const key = entry.deviceId + '.' + k;
        values[key] = v;
        const cell = readingRow(key).querySelector('.value');
        cell.textContent = String(v);
        cell.dataset.t = e.t;
      }
    }
    // Points that did not read are left out of the message: their row says since when.
    for (const row of $('readings').tBodies[0].rows) {
      const key = row.dataset.point;
      row.classList.toggle('missing', !(key in values));
      if (!(key in values)) row.querySelector('.value').textContent = '— (not in the last message)';
    }
    let grew = false;
    for (const key of Object.keys(values)) {
      if (typeof values[key] !== 'number' || series.includes(key)) continue;
      series.push(key);
      data.push(new Array(data[0].length).fill(null));
      grew = true;
    }
    data[0].push(e.t);
    series.forEach((key, i) => data[i + 1].push(typeof values[key] === 'number' ? values[key] : null));
    if (data[0].length > keep) data.forEach((a) => a.shift());
    if (grew || !plot) makePlot();
    else if (plot) plot.setData(data);
  }

  // --- events ------------------------------------------------------------------------------
  const handlers = {
    log(e) {
      // The port also carries the image transfer's handshake bytes: shown as dots.
      prepend($('log'), el('li', {}, time(e.t), ' ', e.text.replace(/[\x00-\x1f\x7f-\x9f]/g, '·')), 400);
      flash('maint-activity');
    },
    telemetry,
    reply(e) {
      let msg = {};
      try { msg = JSON.parse(e.payload); } catch (_) { /* shown as text */ }
      prepend($('log'), el('li', { class: 'reply' }, time(e.t), ' reply ', e.payload), 400);
      if (pendingId !== null && msg.messageId === pendingId) {
        $('cmd-reply').textContent = e.payload;
        $('cmd-reply').className = 'reply' + (msg.state === 1 ? '' : ' error');
        pendingId = null;
      }
    },
    frame(e) {
      prepend($('frames').tBodies[0],
              el('tr', { class: e.dir }, el('td', {}, time(e.t)),
                 el('td', {}, e.dir === 'request' ? '→' : '←'), el('td', {}, e.text)), 300);
      flash('rs485-activity');
    },
    pin(e) {
      if (e.name === 'LED') $('led').classList.toggle('on', e.level === 1);
      if (e.name === 'KEY') $('key').classList.toggle('pressed', e.level === 0);
      if (e.name === 'RS485_DE') flash('rs485-activity');
      if (e.peripheral === 'modem') flash('modem-activity');
    },
    modem(e) {
      flash('modem-activity');
      if (e.ready) $('modem-state').textContent = 'ready';
    },
    mqtt(e) { $('modem-state').textContent = e.connected ? 'MQTT up' : 'MQTT down'; },
    reset(e) {
      prepend($('log'), el('li', { class: 'reset' }, time(e.t), ' reset: ', e.cause,
                           e.detail ? ' (' + e.detail + ')' : ''), 400);
    },
    phase(e) { $('phase').textContent = e.phase; },
    upload(e) {
      const p = $('upload-progress');
      if (e.total) p.max = e.total;
      if (e.done) {
        p.value = e.ok ? e.total : p.value;
        $('upload-status').textContent = e.ok ? `image sent (${e.blocks} blocks); the gateway restarted`
                                              : `transfer failed after ${e.blocks} blocks: ${e.text}`;
      } else {
        p.value = e.block;
        $('upload-status').textContent = `block ${e.block} of ${e.total}`;
      }
    },
    peer(e) {
      const b = $(e.peer === 'broker' ? 'broker-toggle' : 'config-toggle');
      b.textContent = (e.peer === 'broker' ? 'broker: ' : 'config server: ') + (e.up ? 'up' : 'down');
      b.dataset.up = e.up ? '1' : '0';
    },
    fault(e) {
      const s = document.querySelector(`#faults select[data-device="${CSS.escape(e.device)}"]`);
      if (s) s.value = e.fault;
    },
    time(e) { showTime(e.paused, e.factor); },
  };

  function showTime(paused, factor) {
    $('time-state').textContent = paused ? 'paused'
      : factor === 0 ? 'as fast as possible' : factor === 1 ? 'real time' : `× ${factor}`;
  }

  const events = new EventSource(withToken(base + '/api/events'));
  events.onmessage = (m) => {
    const e = JSON.parse(m.data);
    $('vtime').textContent = Number(e.t).toFixed(3);
    (handlers[e.kind] || (() => {}))(e);
  };

  // --- controls ----------------------------------------------------------------------------
  $('key').addEventListener('click', () => call('key', { action: 'click' }));
  $('key').addEventListener('keydown', (k) => {
    if (k.key === 'Enter' || k.key === ' ') call('key', { action: 'click' });
  });
  for (const id of ['broker-toggle', 'config-toggle']) {
    $(id).addEventListener('click', () => {
      const b = $(id);
      call(b.dataset.peer, { state: b.dataset.up === '0' ? 'up' : 'down' });
    });
  }
  $('time-pause').addEventListener('click', () => call('time', { mode: 'pause' }));
  $('time-resume').addEventListener('click', () => call('time', { mode: 'resume' }));
  $('time-speed').addEventListener('change', (ev) => {
    const v = ev.target.value;
    call('time', v === 'fast' ? { mode: 'fast' } : { mode: 'real', factor: Number(v) });
  });

  function fillPoints() {
    const dev = $('cmd-device').value;
    const action = $('cmd-action').value;
    $('cmd-point').replaceChildren(...points
      .filter((p) => p.device === dev && (action === 'write' ? p.write : p.read))
      .map((p) => el('option', {}, p.point)));
  }
  $('cmd-device').addEventListener('change', fillPoints);
  $('cmd-action').addEventListener('change', fillPoints);
  $('composer').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const args = { device: $('cmd-device').value, point: $('cmd-point').value,
                   action: $('cmd-action').value };
    if (args.action === 'write') args.value = $('cmd-value').value;
    $('cmd-reply').textContent = 'waiting for the reply…';
    $('cmd-reply').className = 'reply';
    const a = await call('send', args);
    if (a.ok) pendingId = a.data.messageId;
    else $('cmd-reply').textContent = a.text;
  });

  $('upload-send').addEventListener('click', async () => {
    const f = $('upload-file').files[0];
    if (!f) { $('upload-status').textContent = 'choose an image file first'; return; }
    $('upload-progress').value = 0;
    await call('upload', null, await f.arrayBuffer());
  });

  // --- the first look ----------------------------------------------------------------------
  (async () => {
    const s = (await call('status')).data;
    $('gateway-id').textContent = s.deviceId;
    $('identifier').textContent = s.identifier ? 'DT identifier ' + s.identifier : '';
    $('phase').textContent = s.phase;
    $('led').classList.toggle('on', s.pins.LED === 1);
    showTime(s.paused, s.factor);
    handlers.peer({ peer: 'broker', up: s.broker });
    handlers.peer({ peer: 'config', up: s.config });
    points = (await call('points')).data;
    const devices = [...new Set(points.map((p) => p.device))];
    $('cmd-device').replaceChildren(...devices.map((d) => el('option', {}, d)));
    fillPoints();
    const kinds = ['none', 'silent', 'crc', 'slow', 'pausing', 'garbage', 'short'];
    $('faults').tBodies[0].replaceChildren(...devices.map((d) => {
      const sel = el('select', { 'data-device': d, 'aria-label': 'fault of ' + d },
                     ...kinds.map((k) => el('option', {}, k)));
      sel.value = s.faults[d] || 'none';
      sel.addEventListener('change', () => call('fault', { device: d, kind: sel.value }));
      return el('tr', {}, el('td', {}, d), el('td', {}, sel));
    }));
    answer.textContent = '';
  })();
}

// The gateways this runner shows; each opens its own view (one, for now).
(async () => {
  const list = await (await fetch(withToken('/api/gateways'))).json();
  document.getElementById('gateways').replaceChildren(...list.map((g) =>
    el('a', { href: withToken(g.path) }, g.deviceId)));
  BoardView('');
})();
