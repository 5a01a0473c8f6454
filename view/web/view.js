'use strict';
// The page of kestrix-view: one event stream from the program (status, statistics ten
// times a second, raw captures), twelve panels of numbers, strip charts and waveforms.
(() => {
  const NAMES = 'S0A S0B S0C S0D S1A S1B S1C S1D S2A S2B S2C S2D'.split(' ');
  const HISTORY = 600;          // points of a strip chart: 60 s at 10 updates a second
  const STALE_MS = 1500;        // statistics older than this are not shown as current
  const token = new URLSearchParams(location.search).get('token');

  // What the page knows; the browser test reads it.
  const view = { state: 'connecting', status: null, window: 1, lastStats: 0, updates: 0, updateTimes: [], raw: null };
  window.kestrixView = view;

  const $ = (id) => document.getElementById(id);
  const el = (tag, cls, text) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  };

  // ---- Panels
  const panels = NAMES.map((name, index) => {
    const root = el('section', 'panel');
    root.dataset.input = name;
    const title = el('h2', null, name);
    const range = el('span', 'range', '');
    title.append(range);
    const values = el('dl', 'values');
    const cells = {};
    for (const [key, label] of [['mean', '均值'], ['rms', 'rms'], ['min', '最小'], ['max', '最大']]) {
      const code = el('dd', 'code', '—');
      const volts = el('dd', 'volts', '');
      code.dataset.field = key;
      values.append(el('dt', null, label), code, volts);
      cells[key] = { code, volts };
    }
    const strip = el('div', 'chart');
    const raw = el('div', 'raw');
    raw.append(el('div', 'empty', '原始波形：点“读取一次”'));
    root.append(title, values, strip, raw);
    $('inputs').append(root);
    return { index, name, root, range, cells, stripEl: strip, rawEl: raw, strip: null, rawPlot: null,
             x: [], mean: [], min: [], max: [] };
  });
  view.pointsShown = () => panels[0].x.length;

  const axisY = { size: 46, font: '10px system-ui', ticks: { size: 3 }, grid: { stroke: '#eef0f4' } };
  const stripOptions = (width) => ({
    width, height: 80, legend: { show: false }, cursor: { show: false }, select: { show: false },
    scales: { x: { time: false } },
    axes: [{ show: false }, axisY],
    series: [{}, { stroke: '#1f5fbf', width: 1.5 }, { stroke: 'rgba(31,95,191,0.35)', width: 1 },
             { stroke: 'rgba(31,95,191,0.35)', width: 1 }],
    bands: [{ series: [3, 2], fill: 'rgba(31,95,191,0.14)' }],
  });
  const rawOptions = (width) => ({
    width, height: 80, legend: { show: false }, cursor: { show: false }, select: { show: false },
    scales: { x: { time: false } },
    axes: [{ show: false }, axisY],
    series: [{}, { stroke: '#b4461f', width: 1 }],
  });
  const chartWidth = (p) => Math.max(120, p.stripEl.clientWidth);
  for (const p of panels) p.strip = new uPlot(stripOptions(chartWidth(p)), [[], [], [], []], p.stripEl);
  window.addEventListener('resize', () => {
    for (const p of panels) {
      p.strip.setSize({ width: chartWidth(p), height: 80 });
      if (p.rawPlot) p.rawPlot.setSize({ width: chartWidth(p), height: 80 });
    }
  });

  // ---- Numbers
  const rangeOf = (i) => (view.status && view.status.ranges ? view.status.ranges[i] : null);
  // A value that rounds to zero is shown as 0, whatever its sign.
  const fixed = (v, digits) => {
    const s = v.toFixed(digits);
    return /^-0(\.0*)?$/.test(s) ? s.slice(1) : s;
  };
  const fmtCode = (key, v) => fixed(v, key === 'rms' ? 2 : key === 'mean' ? 1 : 0);
  const fmtVolts = (key, v, r) => `${fixed(v / r.codes_per_volt, key === 'rms' ? 4 : 3)} V`;
  // Only what changed is written: an unchanged text or attribute written again still
  // makes the browser lay out and paint its panel.
  const setText = (e, text) => { if (e.textContent !== text) e.textContent = text; };
  function showValues(p, v) {
    const r = rangeOf(p.index);
    ['mean', 'rms', 'min', 'max'].forEach((key, k) => {
      setText(p.cells[key].code, fmtCode(key, v[k]));
      setText(p.cells[key].volts, r ? fmtVolts(key, v[k], r) : '');
      if (p.root.dataset[key] !== String(v[k])) p.root.dataset[key] = v[k];
    });
  }
  function blankValues() {
    for (const p of panels) {
      for (const key of ['mean', 'rms', 'min', 'max']) {
        p.cells[key].code.textContent = '—';
        p.cells[key].volts.textContent = '';
        delete p.root.dataset[key];
      }
      p.root.classList.add('stale');
    }
  }
  const live = () => view.state === 'ok' || view.state === 'busy';

  function onStats(msg) {
    if (msg.window !== view.window || !live()) return;
    const t0 = performance.now();
    view.lastStats = Date.now();
    view.updates++;
    for (const p of panels) {
      const v = msg.v[p.index];
      p.x.push(msg.t); p.mean.push(v[0]); p.min.push(v[2]); p.max.push(v[3]);
      if (p.x.length > HISTORY) {
        const n = p.x.length - HISTORY;
        for (const a of [p.x, p.mean, p.min, p.max]) a.splice(0, n);
      }
      showValues(p, v);
      if (p.root.classList.contains('stale')) p.root.classList.remove('stale');
      p.strip.setData([p.x, p.mean, p.min, p.max]);
    }
    // uPlot draws in a microtask queued by setData; this one runs after all twelve.
    queueMicrotask(() => {
      view.updateTimes.push(performance.now() - t0);
      if (view.updateTimes.length > 1000) view.updateTimes.shift();
    });
  }
  setInterval(() => { if (Date.now() - view.lastStats > STALE_MS) blankValues(); }, 250);

  // ---- Status
  const yesNo = (b, yes, no) => (b ? yes : `<b class="bad">${no}</b>`);
  function duration(s) {
    const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), sec = Math.floor(s % 60);
    return h ? `${h} h ${m} min ${sec} s` : m ? `${m} min ${sec} s` : `${sec} s`;
  }
  function setState(state, message) {
    view.state = state;
    document.body.dataset.state = state;
    $('banner').textContent = message || '';
    if (!live()) blankValues();
  }
  function onStatus(s) {
    view.status = s;
    // A statistics read that fails while the card answers (records rewritten during every
    // read) is said in the banner, since the panels then have nothing to show.
    setState(s.state, s.monitor_error ? `读统计值失败：${s.monitor_error}` : s.message);
    $('banner').classList.toggle('shown', Boolean(s.monitor_error));
    const up = s.state === 'ok' || s.state === 'busy';
    $('card-address').textContent = `${s.card}:${s.ctrl_port}`;
    $('card-firmware').textContent = up && s.info ? `${s.info.firmware}（${s.info.built}）` : '—';
    $('card-uptime').textContent = up ? duration(s.uptime_s) : '—';
    $('card-clock').textContent = up ? `${(s.sample_rate_hz / 1e6).toFixed(3)} MHz` : '—';
    const b = up ? s.board : null;
    $('board-power').innerHTML = b ? yesNo(b.power_ok, '正常', '异常') : '—';
    $('board-aligned').innerHTML = b ? b.aligned.map((a, i) => `S${i} ${yesNo(a, '✓', '✗')}`).join(' ') : '—';
    $('board-lasers').textContent = b ? `SFP0 ${b.lasers[0] ? '开' : '关'}，SFP1 ${b.lasers[1] ? '开' : '关'}` : '—';
    $('board-selftest').innerHTML = !b ? '—' : !b.selftest_ran ? '未运行'
      : yesNo(b.selftest_passed, '通过', `失败 ${b.selftest_failures} 项`);
    $('net-link').innerHTML = up && s.net
      ? `${yesNo(s.net.link_up, '连通', '断开')}，发出 ${s.net.packets_sent} 包，重发 ${s.net.retransmitted}` : '—';
    const ser = s.serial;
    $('serial').textContent = !ser ? '未指定（不显示电压）'
      : ser.answers ? `${ser.port}，芯片 ${ser.temperature !== undefined ? ser.temperature.toFixed(1) + ' °C' : '—'}`
      : `${ser.port}：没有应答`;
    for (const p of panels) {
      const r = rangeOf(p.index);
      p.range.textContent = r ? `±${r.volts} V` : '';
    }
    $('control').hidden = !s.control;
    $('capture').disabled = s.state !== 'ok';
  }

  // ---- Raw capture
  const decSelect = $('dec');
  for (let r = 0; r <= 15; r++) decSelect.append(new Option(`${r}（${(1024 * 2 ** r / 100).toFixed(r > 6 ? 0 : 2)} µs）`, r));
  function post(url) {
    const headers = token ? { 'X-Kestrix-Token': token } : {};
    return fetch(url, { method: 'POST', headers }).then(async (res) => {
      if (!res.ok) throw new Error((await res.text()).trim());
    });
  }
  let captureTimer = 0;
  function capture() {
    clearTimeout(captureTimer);
    $('raw-note').textContent = '读取中……';
    post(`/api/capture?dec=${decSelect.value}`).catch((e) => { $('raw-note').textContent = e.message; });
  }
  function onRaw(msg) {
    view.raw = msg;
    if (msg.error) {
      $('raw-note').textContent = msg.error;
    } else {
      const step = 2 ** msg.dec / 100;  // µs between points
      const x = msg.s[0].map((_, i) => i * step);
      for (const p of panels) {
        if (!p.rawPlot) {
          p.rawEl.textContent = '';
          p.rawPlot = new uPlot(rawOptions(chartWidth(p)), [x, msg.s[p.index]], p.rawEl);
        } else {
          p.rawPlot.setData([x, msg.s[p.index]]);
        }
      }
      $('raw-note').textContent = `1024 点，间隔 ${step} µs，${new Date().toLocaleTimeString()}`;
    }
    if ($('continuous').checked) captureTimer = setTimeout(capture, 300);
  }
  $('capture').addEventListener('click', capture);
  $('continuous').addEventListener('change', (e) => { if (e.target.checked) capture(); });

  // ---- Control (only when the program allows it)
  const targets = ['ALL', 'S0', 'S1', 'S2', ...NAMES];
  for (const t of targets) $('range-target').append(new Option(t, t));
  const note = (p) => p.then(() => { $('control-note').textContent = '好'; })
    .catch((e) => { $('control-note').textContent = e.message; });
  $('set-range').addEventListener('click', () =>
    note(post(`/api/control/range?target=${$('range-target').value}&volts=${$('range-volts').value}`)));
  $('lasers-on').addEventListener('click', () => note(post('/api/control/lasers?sfp0=1&sfp1=0')));
  $('lasers-off').addEventListener('click', () => note(post('/api/control/lasers?sfp0=0&sfp1=0')));

  // ---- The event stream
  let source = null;
  function connect() {
    if (source) source.close();
    const query = new URLSearchParams({ window: view.window });
    if (token) query.set('token', token);
    source = new EventSource(`/events?${query}`);
    source.addEventListener('status', (e) => onStatus(JSON.parse(e.data)));
    source.addEventListener('stats', (e) => onStats(JSON.parse(e.data)));
    source.addEventListener('raw', (e) => onRaw(JSON.parse(e.data)));
    source.onerror = () => setState('disconnected', '与 kestrix-view 的连接断开（程序退出了？）正在重连……');
  }
  $('window').addEventListener('change', (e) => {
    view.window = Number(e.target.value);
    for (const p of panels) for (const a of [p.x, p.mean, p.min, p.max]) a.length = 0;
    connect();
  });
  connect();
})();
