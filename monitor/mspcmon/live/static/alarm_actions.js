// The alarms of the model shown, and the operator's writes to them: log in
// and out, acknowledge, shelve (until an instant of the watch's clock, with a
// reason), unshelve. app.js calls alarmActions.show(model) at every refresh.
// Every write is a JSON POST carrying the session's CSRF token in the header
// X-CSRF-Token; the server refuses it without a login or with another token.
// Texts from the data reach the page through textContent only.
"use strict";

window.alarmActions = (function () {
  const state = { model: null, session: { operator: null, login: false, csrf: null }, shown: "" };

  function stampOf(ms) {
    return new Date(ms).toISOString().slice(0, 19).replace("T", " ");
  }

  function say(text, failed) {
    const box = document.getElementById("alarm-message");
    box.textContent = text;
    box.className = failed ? "failed" : "";
  }

  async function loadSession() {
    try {
      const answer = await fetch("/api/session", { cache: "no-store" });
      if (answer.ok) state.session = await answer.json();
    } catch (error) {
      // the dashboard without a login has no /api/session: read-only
    }
    showLoginControl();
  }

  function showLoginControl() {
    const box = document.getElementById("login-control");
    box.replaceChildren();
    const s = state.session;
    if (!s.login) {
      box.textContent = "read-only";
      return;
    }
    if (s.operator === null) {
      const link = document.createElement("a");
      link.href = "/login";
      link.id = "login-link";
      link.textContent = "log in";
      box.appendChild(link);
      return;
    }
    const who = document.createElement("span");
    who.id = "operator";
    who.textContent = s.operator;
    const out = document.createElement("button");
    out.type = "button";
    out.id = "logout";
    out.textContent = "log out";
    out.addEventListener("click", async () => {
      await fetch("/logout", { method: "POST", headers: { "X-CSRF-Token": s.csrf } });
      state.shown = "";
      await loadSession();
      refresh();
    });
    box.append(who, " ", out);
  }

  async function write(number, action, body) {
    const path = "/api/models/" + encodeURIComponent(state.model) + "/alarms/" + number + "/" + action;
    const answer = await fetch(path, { method: "POST", cache: "no-store",
      headers: { "Content-Type": "application/json", "X-CSRF-Token": state.session.csrf || "" },
      body: JSON.stringify(body || {}) });
    const content = await answer.json();
    if (answer.ok) say("alarm " + number + ": " + content.alarm.state + " by " + content.by, false);
    else say("alarm " + number + " not changed: " + content.error, true);
    state.shown = "";
    await refresh();
    return answer.status;
  }

  function button(label, className, act) {
    const b = document.createElement("button");
    b.type = "button";
    b.className = className;
    b.textContent = label;
    b.addEventListener("click", act);
    return b;
  }

  function openShelfForm(alarm, now) {
    const form = document.getElementById("shelve-form");
    form.hidden = false;
    form.dataset.number = String(alarm.number);
    document.getElementById("shelve-title").textContent = "Shelve alarm " + alarm.number;
    document.getElementById("shelve-until").value = stampOf(now + 3600000);
    document.getElementById("shelve-reason").value = "";
    document.getElementById("shelve-reason").focus();
  }

  function cell(row, text, className) {
    const td = document.createElement("td");
    td.textContent = text;
    if (className) td.className = className;
    row.appendChild(td);
    return td;
  }

  function showAlarms(listing) {
    const body = document.querySelector("#alarms tbody");
    body.replaceChildren();
    const writer = state.session.operator !== null;
    for (const a of listing.alarms) {
      const row = document.createElement("tr");
      row.className = "alarm-row " + a.state;
      row.dataset.number = String(a.number);
      cell(row, String(a.number));
      cell(row, a.state, "alarm-state");
      cell(row, a.start_stamp);
      cell(row, a.top.join(", "));
      cell(row, a.acknowledged ? a.acknowledged.by + " at " + a.acknowledged.at_stamp : "-", "alarm-acked");
      cell(row, a.shelved ? "until " + a.shelved.until_stamp + " by " + a.shelved.by + ": " + a.shelved.reason : "-",
        "alarm-shelf");
      const actions = cell(row, "", "alarm-actions");
      if (writer && a.state !== "closed") {
        if (a.acknowledged === null) {
          actions.appendChild(button("Acknowledge", "alarm-ack", () => write(a.number, "ack")));
        }
        if (a.shelved === null) {
          actions.appendChild(button("Shelve", "alarm-shelve", () => openShelfForm(a, listing.now)));
        } else {
          actions.appendChild(button("Unshelve", "alarm-unshelve", () => write(a.number, "unshelve")));
        }
      }
      body.appendChild(row);
    }
    document.getElementById("alarm-actions").dataset.count = String(listing.alarms.length);
  }

  async function refresh() {
    if (state.model === null) return;
    const answer = await fetch("/api/models/" + encodeURIComponent(state.model) + "/alarms", { cache: "no-store" });
    if (!answer.ok) return;
    const listing = await answer.json();
    const key = JSON.stringify([listing.alarms, state.session.operator]);
    if (key === state.shown) return;  // unchanged: keep the page as it is
    state.shown = key;
    showAlarms(listing);
  }

  document.getElementById("shelve-form").addEventListener("submit", async event => {
    event.preventDefault();
    const form = event.target;
    const status = await write(form.dataset.number, "shelve", {
      until: document.getElementById("shelve-until").value,
      reason: document.getElementById("shelve-reason").value });
    if (status === 200) form.hidden = true;
  });
  document.getElementById("shelve-cancel").addEventListener("click", () => {
    document.getElementById("shelve-form").hidden = true;
  });
  loadSession();

  return {
    show(model) {
      if (model !== state.model) state.shown = "";
      state.model = model;
      refresh();
    },
  };
})();
