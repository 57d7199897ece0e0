import * as Juce from "./juce/index.js";

const Param = { names: ["Bypass", "Sphere", "Contour"] };
let Settings = {};
let skin = 0;

const LOGICAL_WIDTH = 3135;
// The store page opens at most once in this long, however fast the notice is clicked.
const PRODUCT_PAGE_INTERVAL_MS = 2000;

// The plug-in hands this page from editor to editor (of any instance); each handover has a number,
// in the page's address at load and in "juce::reopen" afterwards. Every call carries it, so that
// the plug-in answers only the calls made for the editor that shows the page now.
let handover = Number(new URLSearchParams(window.location.search).get("handover")) || 0;

function initialisationValue(key) {
  const data = window.__JUCE__ && window.__JUCE__.initialisationData;
  if (!data || data[key] === undefined) return "";
  const value = data[key];
  return Array.isArray(value) ? value[0] : value;
}

function call(name, ...args) {
  if (!name) return Promise.resolve(null);
  return Juce.getNativeFunction(name)(...args, { handover });
}

function show(element) {
  element.classList.replace("hidden", "visible") || element.classList.add("visible");
  element.classList.remove("hidden");
}

function hide(element) {
  element.classList.replace("visible", "hidden") || element.classList.add("hidden");
  element.classList.remove("visible");
}

// The main panel and the overlays (about dialog, update notice) scale with the window's width.
function applyScaling() {
  const scale = window.innerWidth / LOGICAL_WIDTH;
  document.getElementById("container").style.transform = `scale(${scale})`;
  document.documentElement.style.setProperty("--scale", scale);
}

function setFrozen(frozen) {
  document.body.classList.toggle("frozen", !!frozen);
}

function showBypass(value) {
  const on = value > 0;
  document.getElementById("button_bypass").classList.toggle("enabled", on);
  document.body.classList.toggle("bypassed", on);
}

function showGroup(group, value) {
  const selected = Math.round(value);
  document.querySelectorAll(`#group_${group} .button`).forEach((button) => {
    button.classList.toggle("enabled", Number(button.dataset.value) === selected);
  });
}

function showParameter(id, value) {
  if (id === Param.Bypass) showBypass(value);
  else if (id === Param.Sphere) showGroup("sphere", value);
  else if (id === Param.Contour) showGroup("contour", value);
}

// The groups' values 0, 1 and 2 are sent normalised (0, 0.5, 1); bypass is a switch: 0 or 1.
function sendValue(id, value) {
  call("setParamValue", id, id === Param.Bypass ? value : value / 2).then((reply) => {
    try { JSON.parse(reply); } catch (e) { console.log(e); }
  });
  showParameter(id, value);
}

function setLed(peaks) {
  const lit = peaks.some((peak) => 20 * Math.log10(peak) > 0);
  document.getElementById("led_peak").classList.toggle("enabled", lit);
}

function onDraw() {
  fetch(Juce.getBackendResourceAddress("level.json"))
    .then((response) => response.text())
    .then((text) => setLed(JSON.parse(text).peak))
    .catch((e) => console.log(e));
}

function isNewerVersion(data) {
  if (!data || data.version === undefined) return false;
  return String(data.version) !== String(initialisationValue("productVersion"))
    && parseInt(data.timestamp, 10) > parseInt(initialisationValue("productBuildTimestamp"), 10);
}

function onVersionCheck(payload) {
  const reply = JSON.parse(payload);
  if (!reply || typeof reply !== "object" || reply.status !== "success") return;
  if (!isNewerVersion(reply.data)) return;
  document.querySelectorAll(".field_latestProductVersion").forEach((e) => { e.textContent = reply.data.version; });
  document.body.classList.add("outdated");
}

function listen(eventId, handler) {
  window.__JUCE__.backend.addEventListener(eventId, (payload) => {
    try { handler(payload); } catch (e) { console.log(e); }
  });
}

listen("juce::draw", onDraw);
listen("juce::bypass", (payload) => setFrozen(JSON.parse(payload)));
listen("juce::param", (payload) => {
  const event = JSON.parse(payload);
  showParameter(event.id, event.value);
});
listen("juce::versioncheck", onVersionCheck);

function fillFields() {
  for (const key of ["productName", "productVersion", "productBuildNumber", "vendorName"]) {
    document.querySelectorAll(`.field_${key}`).forEach((e) => { e.textContent = initialisationValue(key); });
  }
  document.querySelectorAll(".field_year").forEach((e) => { e.textContent = new Date().getFullYear(); });
}

// The button the left mouse button went down on, while it is held. The button looks pressed only
// while the mouse is over it; a release anywhere ends the press (and only a release on the button
// itself makes a click).
let pressedButton = null;

function releasePress() {
  if (pressedButton) pressedButton.classList.remove("pressed");
  pressedButton = null;
}

function wireControls() {
  document.querySelectorAll(".button").forEach((button) => {
    button.addEventListener("mousedown", (event) => {
      if (event.button !== 0) return;
      pressedButton = button;
      button.classList.add("pressed");
    });
    button.addEventListener("mouseleave", () => button.classList.remove("pressed"));
    button.addEventListener("mouseenter", () => {
      if (pressedButton === button) button.classList.add("pressed");
    });
  });
  window.addEventListener("mouseup", releasePress);
  window.addEventListener("blur", releasePress);
  document.querySelectorAll("#group_sphere .button").forEach((button) => {
    button.addEventListener("click", () => sendValue(Param.Sphere, Number(button.dataset.value)));
  });
  document.querySelectorAll("#group_contour .button").forEach((button) => {
    button.addEventListener("click", () => sendValue(Param.Contour, Number(button.dataset.value)));
  });
  const bypass = document.getElementById("button_bypass");
  bypass.addEventListener("click", () => sendValue(Param.Bypass, bypass.classList.contains("enabled") ? 0 : 1));
}

function placeMenu(menu, event) {
  show(menu);
  let x = event.clientX + 2;
  let y = event.clientY - 6;
  if (x + menu.offsetWidth >= window.innerWidth) x = window.innerWidth - menu.offsetWidth;
  if (y + menu.offsetHeight >= window.innerHeight) y = window.innerHeight - menu.offsetHeight;
  menu.style.left = `${x}px`;
  menu.style.top = `${y}px`;
}

function wireOverlays() {
  const menu = document.getElementById("contextmenu");
  const dialog = document.getElementById("dialog");

  document.body.addEventListener("contextmenu", (event) => event.preventDefault());
  document.getElementById("container").addEventListener("contextmenu", (event) => placeMenu(menu, event));
  document.body.addEventListener("click", (event) => {
    if (event.shiftKey) skin = skin === 0 ? 1 : 0;
    if (!event.ctrlKey) document.querySelectorAll(".contextmenu").forEach(hide);
  });
  document.getElementById("context_ui_reset").addEventListener("click", () => call("setSettingValue", "ui_h", 0));
  document.getElementById("context_about").addEventListener("click", () => show(dialog));
  document.getElementById("dialog_bg").addEventListener("mousedown", () => hide(dialog));
  document.querySelectorAll(".close").forEach((close) => {
    close.addEventListener("click", (event) => {
      hide(close.parentElement.id === "dialog_content" ? dialog : close.parentElement);
      event.stopPropagation();
    });
  });
  let productPageOpenedAt = -Infinity;
  document.getElementById("notification_update").addEventListener("click", () => {
    const now = performance.now();
    if (now - productPageOpenedAt < PRODUCT_PAGE_INTERVAL_MS) return;
    productPageOpenedAt = now;
    call("openProductURL");
  });
  document.body.addEventListener("keydown", (event) => {
    if (event.key === "Backspace") {
      event.stopPropagation();
      event.preventDefault();
    }
  });
}

// The editor's resize corner: a drag asks the plug-in for the height it makes (the plug-in keeps
// the aspect ratio and the limits, and saves the height), one call at a time (the latest height
// follows when a call completes) and the height at release last. The drag is measured in the
// page's own coordinates: the editor grows from its top left corner, which stays put.
function wireResizeCorner() {
  const corner = document.getElementById("resize_corner");
  let drag = null;
  let inFlight = false;
  let next = null;
  const send = (height) => {
    if (inFlight) {
      next = height;
      return;
    }
    inFlight = true;
    call("setSettingValue", "ui_h", height).finally(() => {
      inFlight = false;
      if (next !== null) {
        const height = next;
        next = null;
        send(height);
      }
    });
  };
  // As the framework's corner takes it: the height the pointer gives, or the width's if that asks
  // for more.
  const heightAt = (event) => {
    const width = drag.width + event.clientX - drag.x;
    const height = drag.height + event.clientY - drag.y;
    return Math.round(Math.max(height, width / drag.ratio));
  };
  corner.addEventListener("pointerdown", (event) => {
    if (event.button !== 0) return;
    const width = window.innerWidth;
    const height = window.innerHeight;
    drag = { x: event.clientX, y: event.clientY, width, height, ratio: width / height, sent: height };
    corner.setPointerCapture(event.pointerId);
    event.preventDefault();
    event.stopPropagation();
  });
  corner.addEventListener("pointermove", (event) => {
    if (!drag) return;
    const height = heightAt(event);
    if (height === drag.sent) return;
    drag.sent = height;
    send(height);
  });
  const end = (event) => {
    if (!drag) return;
    const height = heightAt(event);
    drag = null;
    send(height);
  };
  corner.addEventListener("pointerup", end);
  corner.addEventListener("pointercancel", () => { drag = null; });
  corner.addEventListener("click", (event) => event.stopPropagation());
}

// As a page that has just loaded: overlays closed, nothing pressed or selected, no update notice,
// the panel hidden and frozen until the state arrives.
function resetView() {
  releasePress();
  document.querySelectorAll(".buttonGroup .button").forEach((button) => button.classList.remove("enabled"));
  showBypass(0);
  document.querySelectorAll(".contextmenu").forEach(hide);
  hide(document.getElementById("dialog"));
  const notice = document.getElementById("notification_update");
  notice.classList.remove("hidden", "visible");
  document.body.classList.remove("outdated");
  setFrozen(true);
  document.getElementById("container").classList.add("hidden");
}

function requestState() {
  call("getPluginState", ...Param.names).then(applyState).catch((e) => console.log(e));
  call("checkForUpdate");
}

function applyState(reply) {
  const state = JSON.parse(reply);
  setFrozen(state.isBypassed);
  Settings = state.settings || {};
  skin = Settings.ui_skin || 0;
  for (const item of state.params || []) {
    if (item.id === null || item.name === undefined) continue;
    Param[item.name] = item.id;
    if (item.id === Param.Bypass) showBypass(item.value);
    else if (item.id === Param.Sphere || item.id === Param.Contour) showGroup(item.name.toLowerCase(), item.value);
  }
  document.getElementById("container").classList.remove("hidden");
}

window.addEventListener("resize", applyScaling);
window.addEventListener("load", () => {
  applyScaling();
  fillFields();
  wireControls();
  wireOverlays();
  wireResizeCorner();
  requestState();
});
// The plug-in keeps its browser view from one editor to the next: a new editor (maybe of another
// instance) has taken this page over, and its state comes afresh as after a load. The editor keeps
// the page out of sight until this page's first call under the new number: by then the panel of
// the editor before is hidden (and drawn so), and the new state shows when it arrives.
listen("juce::reopen", (payload) => {
  handover = Number(payload);
  resetView();
  afterNextFrame(requestState);
});

// Runs once the page has drawn what it shows now (or soon, when it is not being drawn).
function afterNextFrame(action) {
  let done = false;
  const once = () => { if (!done) { done = true; action(); } };
  requestAnimationFrame(() => requestAnimationFrame(once));
  setTimeout(once, 100);
}
