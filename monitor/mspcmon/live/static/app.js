// The dashboard page: polls the JSON API under it and draws with plotly.
// Every text that comes from the data (point and model names) reaches the
// page through textContent, or through esc() into plotly's labels, which
// read a few HTML tags: it is never parsed as markup.
"use strict";

const POLL_MS = 2000;
// The alarm figures are read less often: they read every alarm change.
const FIGURES_MS = 15000;
const view = { model: null, period: "hour", window: null, charts: false, log: false, figuresAt: 0 };
// The colour of each state, in the site view and in the charts' alarm spans.
const STATE_COLOURS = { active: "#c62828", returned: "#f9a825", acknowledged: "#6a1b9a",
  shelved: "#607d8b", closed: "#9e9e9e", normal: "#2e7d32", "no data": "#757575", waiting: "#bdbdbd" };
// The largest contributions drawn, one labelled bar each.
const TOP_BARS = 15;

function esc(text) {
  return String(text).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;").replace(/'/g, "&#39;");
}

function when(ms) {
  return ms === null || ms === undefined ? "-" : new Date(ms).toISOString().slice(0, 19).replace("T", " ");
}

async function getJson(path) {
  const answer = await fetch(path, { cache: "no-store" });
  if (!answer.ok) throw new Error(path + " answered " + answer.status);
  return answer.json();
}

function cell(row, text) {
  const td = document.createElement("td");
  td.textContent = text;
  row.appendChild(td);
  return td;
}

function acknowledgedText(m) {
  if (m.alarm === null) return "-";
  return m.acknowledged ? "yes, by " + m.acknowledged.by + " at " + when(m.acknowledged.t_ms) : "no";
}

// The site view: every model, the alarms to act on first (the server's order).
function showSite(models) {
  const body = document.querySelector("#site tbody");
  body.replaceChildren();
  for (const m of models) {
    const row = document.createElement("tr");
    row.className = "site-row state-" + m.state.replace(" ", "") + (m.name === view.model ? " selected" : "");
    row.dataset.model = m.name;
    row.dataset.state = m.state;
    cell(row, m.name);
    const state = cell(row, m.label);
    state.className = "badge";
    state.style.borderLeftColor = STATE_COLOURS[m.state];
    if (m.shelf) state.title = "until " + when(m.shelf.until_ms) + ": " + m.shelf.reason;
    cell(row, when(m.since));
    cell(row, m.alarm === null ? "-" : String(m.alarm));
    cell(row, m.top === null ? "-" : m.top);
    cell(row, acknowledgedText(m));
    cell(row, when(m.last));
    row.addEventListener("click", () => {
      view.model = m.name;
      view.window = null;
      document.getElementById("detail").hidden = true;
      refresh().then(() => document.getElementById("model-title").scrollIntoView());
    });
    body.appendChild(row);
  }
}

function showState(m) {
  document.getElementById("model-title").textContent = "Model " + m.name;
  const box = document.getElementById("state");
  box.className = m.state.replace(" ", "");
  let text = m.name + ": " + m.label;
  if (m.since !== null && m.since !== undefined) text += " since " + when(m.since);
  if (m.alarm !== null) text += "; alarm " + m.alarm + " started " + when(m.start) + ", acknowledged " + acknowledgedText(m);
  if (m.shelf) text += "; shelved until " + when(m.shelf.until_ms) + ": " + m.shelf.reason;
  if (m.top) text += "; top variable " + m.top;
  text += "; last row " + when(m.last);
  box.textContent = text;
}

// The limits as the report draws them (the server's limit_lines): 99 % solid,
// 95 % dashed, each labelled on the chart at its right end.
function limitLines(rows, index) {
  if (rows.t.length === 0) return { traces: [], labels: [] };
  const ends = [rows.t[0], rows.t[rows.t.length - 1]].map(t => new Date(t));
  const lines = rows.limit_lines[index] || [];
  return {
    traces: lines.map(l => ({ x: ends, y: [l.value, l.value], mode: "lines", name: l.label,
      hoverinfo: "name+y", line: { dash: l.dash, color: l.color, width: l.width } })),
    labels: lines.map(l => ({ xref: "paper", x: 1, xanchor: "right", yanchor: "bottom",
      y: view.log ? Math.log10(l.value) : l.value, text: l.label, showarrow: false,
      font: { size: 11, color: l.color } })),
  };
}

// The alarms over the period, shaded by state and numbered.
function alarmSpans(alarms) {
  const shapes = [], labels = [];
  for (const a of alarms) {
    const colour = STATE_COLOURS[a.state] || "#9e9e9e";
    shapes.push({ type: "rect", xref: "x", yref: "paper", x0: new Date(a.first), x1: new Date(a.last),
      y0: 0, y1: 1, fillcolor: colour, opacity: 0.15, line: { width: 0 }, layer: "below" });
    labels.push({ xref: "x", yref: "paper", x: new Date(a.first), y: 1, xanchor: "left", yanchor: "bottom",
      text: "alarm " + a.number + " (" + esc(a.label) + ")", showarrow: false, font: { size: 10, color: colour } });
  }
  return { shapes: shapes, labels: labels };
}

function drawControlCharts(rows, alarms) {
  const x = rows.t.map(t => new Date(t));
  const spans = alarmSpans(alarms);
  const titles = { T2: "T\u00b2", Q: "Q (SPE)", phi: "\u03c6 (combined index) at " + rows.level + " %" };
  for (const index of ["T2", "Q", "phi"]) {
    const values = rows[index];
    const alarmX = [], alarmY = [];
    if (index === rows.index) {
      rows.alarm.forEach((a, i) => { if (a) { alarmX.push(x[i]); alarmY.push(values[i]); } });
    }
    const limits = limitLines(rows, index);
    const traces = [{ x: x, y: values, mode: "lines", name: index, line: { color: "#1565c0", width: 1 },
      connectgaps: false }].concat(limits.traces);
    if (alarmX.length) traces.push({ x: alarmX, y: alarmY, mode: "markers", name: "alarm",
      marker: { color: "#c62828", size: 4 } });
    Plotly.react("chart-" + index, traces, {
      title: { text: titles[index], font: { size: 13 } }, margin: { t: 30, b: 30, l: 50, r: 10 },
      uirevision: view.model + view.period + view.log, showlegend: false, xaxis: { type: "date" },
      yaxis: { type: view.log ? "log" : "linear" }, hovermode: "x", shapes: spans.shapes,
      annotations: limits.labels.concat(spans.labels) },
      { displaylogo: false, responsive: true });
  }
  view.charts = true;
  document.body.dataset.chartsDrawn = String(rows.t.length);
}

function showWindows(windows) {
  const body = document.querySelector("#windows tbody");
  body.replaceChildren();
  for (const w of windows) {
    const row = document.createElement("tr");
    row.className = "window-row" + (w.closed ? "" : " open") + (w.number === view.window ? " selected" : "");
    row.dataset.number = String(w.number);
    cell(row, String(w.number));
    cell(row, w.first_stamp);
    cell(row, w.last_stamp);
    cell(row, String(w.alarm_rows));
    cell(row, w.closed ? "closed" : "open");
    cell(row, w.top.join(", "));
    row.addEventListener("click", () => { view.window = w.number; showDetail(); });
    body.appendChild(row);
  }
}

// The largest TOP_BARS of `lead`, largest first: [indices].
function largestFirst(lead) {
  const order = lead.map((v, i) => i).filter(i => lead[i] !== null);
  order.sort((a, b) => lead[b] - lead[a]);
  return order.slice(0, TOP_BARS);
}

// Contribution panels side by side (`panels`: [{title, values, colour}]),
// the variables in the order of the first panel's largest, every bar
// labelled with its variable (on each panel's axis) and its value, and each variable's own RBC limit
// (`limits`, or null) drawn as a black tick: a bar above it is more than
// normal variation gives that variable, and is drawn in full colour.
function drawContributionPanels(names, panels, limits, title) {
  const order = largestFirst(panels[0].values);
  const labels = order.map(i => esc(names[i]));
  const traces = [];
  panels.forEach((p, k) => {
    const axis = k === 0 ? "" : String(k + 1);
    const values = order.map(i => p.values[i]);
    const over = order.map((i, j) => limits === null || limits[i] === null || values[j] > limits[i]);
    traces.push({ type: "bar", orientation: "h", y: labels, x: values, name: p.title, xaxis: "x" + axis,
      yaxis: "y" + axis, marker: { color: over.map(o => o ? p.colour : p.colour + "55") },
      text: values.map(v => (v === null ? "-" : v.toPrecision(3))),
      textposition: "outside", cliponaxis: false, hoverinfo: "y+x", showlegend: false });
    if (limits !== null) {
      traces.push({ type: "scatter", mode: "markers", y: labels, x: order.map(i => limits[i]),
        name: "the RBC's own limit", xaxis: "x" + axis, yaxis: "y" + axis, showlegend: k === 0,
        marker: { symbol: "line-ns-open", size: 16, color: "#000", line: { width: 2 } }, hoverinfo: "name+x" });
    }
  });
  const layout = { title: { text: title, font: { size: 13 } }, height: 140 + 24 * order.length,
    grid: { rows: 1, columns: panels.length, pattern: "independent" }, margin: { t: 60, b: 40, l: 150, r: 60 },
    legend: { orientation: "h", x: 1, xanchor: "right", y: 1.02, yanchor: "bottom" }, annotations: [] };
  panels.forEach((p, k) => {
    const axis = k === 0 ? "" : String(k + 1);
    layout["yaxis" + axis] = { autorange: "reversed", type: "category", tickmode: "array", tickvals: labels,
      automargin: true };
    layout["xaxis" + axis] = { title: { text: p.title, font: { size: 12 } }, rangemode: "tozero" };
  });
  Plotly.react("contributions", traces, layout, { displaylogo: false, responsive: true });
}

function drawContributions(w) {
  drawContributionPanels(w.names, [
    { title: "onset (its first alarm rows)", values: w.onset, colour: "#0072b2" },
    { title: "mean over the window", values: w.mean, colour: "#5e8fb0" },
  ], w.contribution_limits || null, "RBC of " + esc(w.index) + " in window " + w.number +
    (w.contribution_limits ? "" : " (no RBC limit: the model's files were replaced)"));
}

function drawTrend(w) {
  const x = w.trend.t.map(t => new Date(t));
  const traces = [];
  const palette = ["#1565c0", "#c62828", "#2e7d32", "#6a1b9a", "#ef6c00"];
  w.trend.series.forEach((s, i) => {
    const r = s.range;
    const axis = i === 0 ? "y" : "y" + (i + 1);
    const color = palette[i % palette.length];
    traces.push({ x: x, y: s.values, mode: "lines", name: esc(s.name), line: { color: color }, yaxis: axis,
      xaxis: i === 0 ? "x" : "x" + (i + 1) });
    if (r.mean !== null && r.std !== null) {
      for (const k of [-3, 3]) {
        traces.push({ x: [x[0], x[x.length - 1]], y: [r.mean + k * r.std, r.mean + k * r.std], mode: "lines",
          name: esc(s.name) + " mean " + (k < 0 ? "-" : "+") + " 3\u03c3", line: { color: color, dash: "dot", width: 1 },
          yaxis: axis, xaxis: i === 0 ? "x" : "x" + (i + 1), showlegend: false });
      }
    }
    for (const key of ["min", "max"]) {
      if (r[key] === null) continue;
      traces.push({ x: [x[0], x[x.length - 1]], y: [r[key], r[key]], mode: "lines", name: esc(s.name) + " training " + key,
        line: { color: "#9e9e9e", width: 1 }, yaxis: axis, xaxis: i === 0 ? "x" : "x" + (i + 1), showlegend: false });
    }
  });
  const count = Math.max(1, w.trend.series.length);
  Plotly.react("trend", traces, {
    title: { text: "top variables against their training range (mean \u00b1 3\u03c3 dotted, min/max grey)", font: { size: 13 } },
    grid: { rows: count, columns: 1, pattern: "independent" }, margin: { t: 30, b: 30, l: 60, r: 10 },
    shapes: Array.from({ length: count }, (_, i) => ({ type: "rect", xref: i === 0 ? "x" : "x" + (i + 1),
      yref: (i === 0 ? "y" : "y" + (i + 1)) + " domain", x0: new Date(w.trend.first), x1: new Date(w.trend.last),
      y0: 0, y1: 1, fillcolor: "rgba(198,40,40,0.08)", line: { width: 0 } })),
    height: 120 + 110 * count }, { displaylogo: false, responsive: true });
}

function drawScores(w) {
  const s = w.scores;
  const traces = [
    { x: s.around.t1, y: s.around.t2, mode: "markers", name: "around the window", marker: { color: "#90a4ae", size: 4 } },
    { x: s.window.t1, y: s.window.t2, mode: "markers", name: "window rows", marker: { color: "#c62828", size: 5 } },
  ];
  if (s.ellipse95) traces.push({ x: s.ellipse95.x, y: s.ellipse95.y, mode: "lines", name: "T\u00b2 95 %", line: { dash: "dot", color: "#fb8c00" } });
  if (s.ellipse99) traces.push({ x: s.ellipse99.x, y: s.ellipse99.y, mode: "lines", name: "T\u00b2 99 %", line: { dash: "dash", color: "#c62828" } });
  const title = w.k >= 2 ? "scores t1 against t2" : "the model keeps " + w.k + " component(s): no t1 against t2";
  Plotly.react("scores", traces, { title: { text: title, font: { size: 13 } },
    xaxis: { title: { text: "t1" } }, yaxis: { title: { text: "t2" } }, margin: { t: 30, b: 40, l: 50, r: 10 },
    legend: { orientation: "h", y: -0.2 } }, { displaylogo: false, responsive: true });
}

async function showDetail() {
  if (view.model === null || view.window === null) return;
  const w = await getJson("/api/models/" + encodeURIComponent(view.model) + "/windows/" + view.window);
  const box = document.getElementById("detail");
  box.hidden = false;
  document.getElementById("detail-title").textContent = "Window " + w.number + ": " + w.first_stamp + " to " +
    w.last_stamp + " (" + (w.closed ? "closed" : "open") + "), onset top " + w.top.join(", ");
  drawContributions(w);
  drawScores(w);
  drawTrend(w);
  for (const row of document.querySelectorAll("tr.window-row")) {
    row.classList.toggle("selected", row.dataset.number === String(w.number));
  }
  box.dataset.window = String(w.number);
}

async function showInstant(t) {
  if (view.model === null) return;
  const r = await getJson("/api/models/" + encodeURIComponent(view.model) + "/instants/" + t);
  const box = document.getElementById("detail");
  box.hidden = false;
  view.window = null;
  document.getElementById("detail-title").textContent = "Instant " + r.stamp + " (" + r.status +
    (r.alarm ? ", alarm" : "") + ")";
  drawContributionPanels(r.names, [{ title: "at the instant", values: r.contributions, colour: "#0072b2" }],
    r.contribution_limits || null, "RBC of " + esc(r.index) + " at " + esc(r.stamp));
  Plotly.purge("scores");
  Plotly.purge("trend");
  box.dataset.instant = String(r.t);
}

function followClicks() {
  for (const index of ["T2", "Q", "phi"]) {
    const chart = document.getElementById("chart-" + index);
    if (chart.dataset.clicks) continue;
    chart.on("plotly_click", event => {
      if (event.points.length) showInstant(new Date(event.points[0].x).getTime());
    });
    chart.dataset.clicks = "1";
  }
}

function figureCells(row, f, eemua) {
  cell(row, f.hours.toFixed(1) + " h");
  cell(row, String(f.opened));
  cell(row, String(f.annunciations));
  cell(row, f.per_hour.toFixed(2)).classList.toggle("over", f.per_hour > eemua.per_hour);
  cell(row, f.per_10_min.toFixed(2)).classList.toggle("over", f.per_10_min > eemua.per_10_min);
  cell(row, String(f.peak_10_min)).classList.toggle("over", f.peak_10_min > eemua.flood);
  cell(row, String(f.floods)).classList.toggle("over", f.floods > 0);
  cell(row, f.chattering.length ? f.chattering.join(", ") : "none").classList.toggle("over", f.chattering.length > 0);
}

// The alarm figures (those of `alarms --report`) against EEMUA 191's.
function showFigures(found) {
  const e = found.eemua;
  document.getElementById("eemua").textContent = "EEMUA 191, per operator: about " + e.per_10_min +
    " alarm per 10 minutes manageable, " + e.per_hour + " an hour acceptable; more than " + e.flood +
    " in 10 minutes is a flood. Figures over them are marked. Chattering: " + found.chatter +
    " annunciations or more within " + found.chatter_s + " s. The site's period: " + when(found.site.from) +
    " to " + when(found.site.to) + ".";
  const body = document.querySelector("#figures tbody");
  body.replaceChildren();
  // The models with the most annunciations first.
  const names = Object.keys(found.models).sort((a, b) =>
    found.models[b].annunciations - found.models[a].annunciations || (a < b ? -1 : a > b ? 1 : 0));
  const entries = [["site", found.site]].concat(names.map(n => [n, found.models[n]]));
  entries.forEach(([name, f], i) => {
    const row = document.createElement("tr");
    row.className = i === 0 ? "figures-site" : "figures-model";
    cell(row, i === 0 ? "the site" : name);
    figureCells(row, f, e);
    body.appendChild(row);
  });
  const longest = document.querySelector("#longest tbody");
  longest.replaceChildren();
  for (const a of found.site.longest) {
    const row = document.createElement("tr");
    cell(row, String(a.alarm));
    cell(row, a.model);
    cell(row, a.state);
    cell(row, (a.standing_s / 60).toFixed(0) + " min");
    longest.appendChild(row);
  }
  const counts = found.site.ten_minutes;
  const x = counts.map(c => new Date(c[0] + 300000));
  const ends = [new Date(found.site.from), new Date(found.site.to)];
  Plotly.react("chart-ten-minutes", [
    { type: "bar", x: x, y: counts.map(c => c[1]), name: "annunciations per 10 minutes", marker: { color: "#455a64" },
      width: 540000 },
    { x: ends, y: [e.per_10_min, e.per_10_min], mode: "lines", name: "EEMUA 191: about " + e.per_10_min + " manageable",
      line: { color: "#2e7d32", dash: "dash" } },
    { x: ends, y: [e.flood, e.flood], mode: "lines", name: "flood: more than " + e.flood,
      line: { color: "#c62828" } },
  ], { title: { text: "the site's annunciations per 10 minutes", font: { size: 13 }, x: 0.01, xanchor: "left" },
    margin: { t: 30, b: 30, l: 40, r: 10 }, xaxis: { type: "date" }, yaxis: { rangemode: "tozero" },
    legend: { orientation: "h", x: 1, xanchor: "right", y: 1.02, yanchor: "bottom" } },
  { displayModeBar: false, responsive: true });
}

async function refreshFigures() {
  if (Date.now() - view.figuresAt < FIGURES_MS) return;
  view.figuresAt = Date.now();
  showFigures(await getJson("/api/figures"));
}

async function refresh() {
  try {
    const site = await getJson("/api/site");
    if (view.model === null && site.models.length) view.model = site.models[0].name;
    showSite(site.models);
    await refreshFigures();
    const m = site.models.find(entry => entry.name === view.model);
    if (!m) return;
    showState(m);
    if (window.alarmActions) window.alarmActions.show(m.name);
    const base = "/api/models/" + encodeURIComponent(m.name);
    const [rows, windows, alarms] = await Promise.all([getJson(base + "/rows?period=" + view.period),
      getJson(base + "/windows"), getJson(base + "/alarm-spans?period=" + view.period)]);
    drawControlCharts(rows, alarms.alarms);
    followClicks();
    showWindows(windows.windows);
    if (view.window !== null) {
      const open = windows.windows.find(w => w.number === view.window);
      if (open && !open.closed) await showDetail();
    }
    // A long period comes thinned by the server: say so, the alarm rows are all there.
    const thinned = rows.step > 1 ? "; one instant in " + rows.step + " drawn, and every alarm row" : "";
    document.getElementById("updated").textContent = "updated " + new Date().toISOString().slice(11, 19) + " UTC" +
      thinned;
  } catch (error) {
    document.getElementById("updated").textContent = "not updated: " + error.message;
  }
}

for (const button of document.querySelectorAll("button.period")) {
  button.addEventListener("click", () => {
    view.period = button.dataset.period;
    for (const other of document.querySelectorAll("button.period")) other.classList.toggle("selected", other === button);
    refresh();
  });
}
document.querySelector('button.period[data-period="hour"]').classList.add("selected");
document.getElementById("log-scale").addEventListener("click", event => {
  view.log = !view.log;
  event.target.setAttribute("aria-pressed", String(view.log));
  event.target.classList.toggle("selected", view.log);
  refresh();
});
refresh();
setInterval(refresh, POLL_MS);
