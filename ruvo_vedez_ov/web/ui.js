// Small DOM helpers shared by the page's parts: elements, icons, notifications and the
// screen-reader announcements.
export const $ = (id) => document.getElementById(id);

export function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

// Icons are glyphs of the icon font: screen readers would read them out as characters.
export function icon(name) {
  const i = el('i', `bi bi-${name}`);
  i.setAttribute('aria-hidden', 'true');
  return i;
}

const TOAST_ICONS = { success: 'check-circle-fill', danger: 'x-octagon-fill', warning: 'exclamation-triangle-fill', info: 'info-circle-fill' };

export function showToast(message, type = 'info', duration = 3000) {
  const kind = TOAST_ICONS[type] ? type : 'info';
  const toast = el('div', `toast zv-toast zv-toast-${kind} align-items-center border-0`);
  toast.setAttribute('role', kind === 'danger' ? 'alert' : 'status');
  const row = el('div', 'd-flex');
  const body = el('div', 'toast-body');
  body.append(icon(TOAST_ICONS[kind]), el('span', 'zv-toast-text', String(message)));
  const close = el('button', 'btn-close me-2 m-auto');
  close.type = 'button';
  close.setAttribute('aria-label', 'Close');
  close.addEventListener('click', () => toast.remove());
  row.append(body, close);
  toast.appendChild(row);
  $('toastContainer').appendChild(toast);
  toast.classList.add('show');
  setTimeout(() => {
    toast.classList.remove('show');
    setTimeout(() => toast.remove(), 200);
  }, duration);
}

// Said once by screen readers, politely: the page's polite live region takes the text anew.
export function announce(text) {
  const region = $('liveRegion');
  if (!region) return;
  region.textContent = '';
  // A change within the same task may be merged away: the new text goes in a moment later.
  setTimeout(() => {
    region.textContent = String(text);
  }, 50);
}
