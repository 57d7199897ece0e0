#pragma once

#include "EditorHost.h"

// Scripts the editor tests run in the page, and the checks built on them.
namespace pagescripts
{

// Installs window.qmvTest in the page: readers of the page's state and a recorder of the events
// the editor sends (the page's own listeners stay as they are and run first). A page that goes on
// to a new editor keeps its recorder's listeners; its counts start afresh.
inline const char* installHelpers = R"JS(
(() => {
  const listening = window.qmvTest !== undefined;
  // Where a line's glyphs are drawn, in window pixels: the text's start and baseline from the
  // layout, the ink around them from the font itself (a canvas measures it in the same font).
  const inkBox = (selector, scale) => {
    const line = document.querySelector(selector);
    const range = document.createRange();
    range.selectNodeContents(line);
    const start = range.getBoundingClientRect().left;
    const marker = document.createElement('span');
    marker.style.cssText = 'display:inline-block;width:0;height:0;vertical-align:baseline';
    line.insertBefore(marker, line.firstChild);
    const baseline = marker.getBoundingClientRect().bottom;
    marker.remove();
    const style = getComputedStyle(line);
    const context = document.createElement('canvas').getContext('2d');
    context.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    const ink = context.measureText(line.textContent.trim());
    return {
      left: start - ink.actualBoundingBoxLeft * scale,
      right: start + ink.actualBoundingBoxRight * scale,
      top: baseline - ink.actualBoundingBoxAscent * scale,
      bottom: baseline + ink.actualBoundingBoxDescent * scale,
    };
  };
  window.qmvTest = {
    events: { 'juce::draw': 0, 'juce::bypass': 0, 'juce::versioncheck': 0, 'juce::param': 0 },
    versionPayloads: [],
    group(name) {
      const group = document.getElementById('group_' + name);
      const style = getComputedStyle(group);
      return {
        position: style.position,
        zIndex: style.zIndex,
        buttons: [...group.querySelectorAll('.button')].map((b) => ({
          value: Number(b.dataset.value),
          enabled: b.classList.contains('enabled'),
          glow: getComputedStyle(b, '::before').opacity,
          glowZ: getComputedStyle(b, '::before').zIndex,
        })),
      };
    },
    // The group shows value selected, its glow at this opacity and every other glow off.
    shows(name, value, glow) {
      return this.group(name).buttons.every((b) =>
        b.enabled === (b.value === value) && b.glow === (b.value === value ? glow : '0'));
    },
    bypassed() {
      return document.body.classList.contains('bypassed')
        && document.getElementById('button_bypass').classList.contains('enabled');
    },
    title() {
      const faces = [...document.fonts].filter((f) => f.family.replace(/["']/g, '') === 'coolvetica');
      const title = document.querySelector('.title');
      const box = title.getBoundingClientRect();
      const scale = box.width / title.offsetWidth;
      return {
        fontFaces: faces.map((f) => f.status),
        family: getComputedStyle(document.querySelector('.title .vorrant')).fontFamily,
        box: { left: box.left, right: box.right, top: box.top, bottom: box.bottom },
        quillmarsh: inkBox('.title .quillmarsh', scale),
        vorrant: inkBox('.title .vorrant', scale),
      };
    },
    // Calls a native function through the page's own bridge module, tagged with a handover number
    // as the page tags its calls; the completion lands in qmvTest.completions[name].
    completions: {},
    call(name, handover, ...args) {
      import('./js/juce/index.js')
        .then((juce) => juce.getNativeFunction(name)(...args, { handover }))
        .then((result) => { this.completions[name] = result; });
      return true;
    },
  };
  for (const id of listening ? [] : Object.keys(window.qmvTest.events)) {
    window.__JUCE__.backend.addEventListener(id, (payload) => {
      window.qmvTest.events[id]++;
      if (id === 'juce::versioncheck') window.qmvTest.versionPayloads.push(payload);
    });
  }
  return true;
})()
)JS";

// Installs window.qmvHistory in the page: what the page shows after each change of any element's
// classes, with the time (Date.now) it was recorded: whether the panel is hidden, the selected
// SPHERE and CONTOUR buttons (-1 for none), and the buttons whose glow is drawn at all at that moment
// (a glow fading out still shows). qmvHistoryRestart() starts it afresh. A page that goes on to a
// new editor keeps recording.
inline const char* installHistory = R"JS(
(() => {
  if (window.qmvHistory !== undefined) return true;
  const selected = (group) => {
    const button = document.querySelector('#group_' + group + ' .button.enabled');
    return button ? Number(button.dataset.value) : -1;
  };
  const lit = (group) => [...document.querySelectorAll('#group_' + group + ' .button')]
    .filter((button) => getComputedStyle(button, '::before').opacity !== '0')
    .map((button) => Number(button.dataset.value));
  const snapshot = () => ({
    t: Date.now(),
    hidden: document.getElementById('container').classList.contains('hidden'),
    sphere: selected('sphere'),
    contour: selected('contour'),
    lit: [...lit('sphere'), ...lit('contour')],
  });
  window.qmvHistory = [snapshot()];
  window.qmvHistoryRestart = () => { window.qmvHistory = [snapshot()]; return true; };
  new MutationObserver(() => window.qmvHistory.push(snapshot()))
    .observe(document.body, { attributes: true, attributeFilter: ['class'], subtree: true });
  return true;
})()
)JS";

inline juce::String buttonClick(const juce::String& selector)
{
    return "(() => { document.querySelector('" + selector + "').click(); return true; })()";
}

inline juce::String groupButton(const juce::String& group, int value)
{
    return "#group_" + group + " .button[data-value=\"" + juce::String(value) + "\"]";
}

inline juce::String shows(const juce::String& group, int value, const juce::String& glow)
{
    return "qmvTest.shows('" + group + "', " + juce::String(value) + ", '" + glow + "')";
}

// A call as the page shown in this view makes it now (under the view's current handover).
inline juce::String call(const CustomWebBrowserComponent& view, const juce::String& function,
                         const juce::String& argumentsJson)
{
    return "qmvTest.call('" + function + "', " + juce::String(view.getHandover()) + ", ..." + argumentsJson + ")";
}

} // namespace pagescripts
