// The dashboard page: polls the JSON API under it and draws with plotly.
// Every text that comes from the data (point and model names) reaches the
// page through textContent, or through esc() into plotly's labels, which
// read a few HTML tags: it is never parsed as markup.
"use strict";

const POLL_MS = 2000;
const view = { model: null, period: "hour", window: null, charts: false };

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

function showModels(models) {
  const nav = document.getElementById("models");
  nav.replaceChildren();
  for (const m of models) {
    const button = document.createElement("button");
    button.type = "button";
    button.className = "model" + (m.name === view.model ? " selected" : "");
    button.dataset.model = m.name;
    button.textContent = m.name + " (" + m.state + ")";
    button.addEventListener("click", () => { view.model = m.name; view.window = null; refresh(); });
    nav.appendChild(button);
  }
}

function showState(m) {
  const box = document.getElementById("state");
  box.className = m.state.replace(" ", "");
  let text = m.name + ": " + m.state;
  if (m.since !== null && m.since !== undefined) text += " since " + when(m.since);
  if (m.top && m.top.length) text += "; top variables " + m.top.join(", ");
  text += "; last row " + when(m.last) + "; " + m.rows + " rows";
  box.textContent = text;
}

function limitLines(rows, index) {
  const limits = (rows.limits || {})[index] || {};
  const lines = [];
  for (const level of ["95", "99"]) {
    const value = limits[level];
    if (value === null || value === undefined || rows.t.length === 0) continue;
    lines.push({ x: [rows.t[0], rows.t[rows.t.length - 1]].map(t => new Date(t)), y: [value, value],
      mode: "lines", name: level + " % limit", hoverinfo: "name+y",
      line: { dash: level === "95" ? "dot" : "dash", color: level === "95" ? "#fb8c00" : "#c62828" } });
  }
  return lines;
}

function drawControlCharts(rows) {
  const x = rows.t.map(t => new Date(t));
  const titles = { T2: "T\u00b2", Q: "Q (SPE)", phi: "\u03c6 (combined index) at " + rows.level + " %" };
  for (const index of ["T2", "Q", "phi"]) {
    const values = rows[index];
    const alarmX = [], alarmY = [];
    if (index === rows.index) {
      rows.alarm.forEach((a, i) => { if (a) { alarmX.push(x[i]); alarmY.push(values[i]); } });
    }
    const traces = [{ x: x, y: values, mode: "lines", name: index, line: { color: "#1565c0", width: 1 },
      connectgaps: false }].concat(limitLines(rows, index));
    if (alarmX.length) traces.push({ x: alarmX, y: alarmY, mode: "markers", name: "alarm",
      marker: { color: "#c62828", size: 4 } });
    Plotly.react("chart-" + index, traces, {
      title: { text: titles[index], font: { size: 13 } }, margin: { t: 30, b: 30, l: 50, r: 10 },
      uirevision: view.model + view.period, showlegend: false, xaxis: { type: "date" }, hovermode: "x" },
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

function drawContributions(w) {
  const names = w.names.map(esc);
  Plotly.react("contributions", [
    { x: names, y: w.onset, type: "bar", name: "onset (first alarm rows)", marker: { color: "#c62828" } },
    { x: names, y: w.mean, type: "bar", name: "mean over the window", marker: { color: "#90a4ae" } },
  ], { title: { text: "RBC of " + esc(w.index) + " in window " + w.number, font: { size: 13 } },
    barmode: "group", margin: { t: 60, b: 90, l: 50, r: 10 },
    legend: { orientation: "h", x: 0, y: 1.0, yanchor: "bottom" } },
  { displaylogo: false, responsive: true });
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
  Plotly.react("contributions", [
    { x: r.names.map(esc), y: r.contributions, type: "bar", name: "at the instant", marker: { color: "#c62828" } },
  ], { title: { text: "RBC of " + esc(r.index) + " at " + esc(r.stamp), font: { size: 13 } },
    margin: { t: 60, b: 90, l: 50, r: 10 } }, { displaylogo: false, responsive: true });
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

async function refresh() {
  try {
    const all = await getJson("/api/models");
    if (view.model === null && all.models.length) view.model = all.models[0].name;
    showModels(all.models);
    const m = all.models.find(entry => entry.name === view.model);
    if (!m) return;
    showState(m);
    if (window.alarmActions) window.alarmActions.show(m.name);
    const base = "/api/models/" + encodeURIComponent(m.name);
    const [rows, windows] = await Promise.all([getJson(base + "/rows?period=" + view.period),
      getJson(base + "/windows")]);
    drawControlCharts(rows);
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
refresh();
setInterval(refresh, POLL_MS);
