// What a reader of a letter sees, as one JSON text: the document's rendering mode, its text as
// shown, the size of every picture as it loaded (0x0 for one that did not), and for every element
// with an id the computed style properties a stylesheet sets. Evaluated as an expression, in the
// editor (the program's isolated world) and in headless Chromium alike.
(function () {
  function norm(t) { return String(t || '').replace(/\s+/g, ' ').trim(); }
  var pictures = Array.prototype.map.call(document.images, function (i) {
    return i.naturalWidth + 'x' + i.naturalHeight;
  });
  var probes = {};
  Array.prototype.forEach.call(document.querySelectorAll('[id]'), function (e) {
    var s = getComputedStyle(e);
    // A block's width is the window's; an inline block's is the stylesheet's (two columns).
    probes[e.id] = [s.color, s.backgroundColor, s.fontSize, s.fontWeight, s.fontStyle, s.textAlign,
                    s.display, s.display === 'block' ? '' : s.width].join(' ');
  });
  return JSON.stringify({
    mode: document.compatMode,
    text: norm(document.body ? document.body.innerText : ''),
    pictures: pictures,
    probes: probes
  });
})()
