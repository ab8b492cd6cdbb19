'use strict';
(function () {
  const meta = document.querySelector('meta[name="base-path"]');
  const base = meta ? meta.getAttribute('content') : '';
  fetch(base + '/health')
    .then((r) => r.json())
    .then((h) => { document.getElementById('status').textContent = h.service + ' ' + h.status; })
    .catch(() => { document.getElementById('status').textContent = 'Service unreachable'; });
})();
