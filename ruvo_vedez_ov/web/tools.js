// The header's tools that work on the editor's text: copy, delete the paragraph at the cursor,
// and download it as a file.
import { changedSpan, deleteParagraph } from './helpers.js';
import { el, showToast } from './ui.js';

// Whether the editor may take the focus for an instant from where it is (a button, a tree row):
// not from a field being typed in nor from a menu, which take a blur as the user leaving them.
function mayBorrowFocus(active) {
  if (!active || active === document.body) return true;
  if (active.closest('.zv-menu, .dropdown-menu')) return false;
  return active.tagName === 'BUTTON' || active.classList.contains('zv-node');
}

// Makes the editor hold `text` by one editing command over the span that differs, so that undo
// takes it back like any edit. A browser runs such commands only where focus is: the editor
// borrows it and gives it back, and where it may not, the text is set outright (no undo step).
// Returns whether the change went in as an edit.
export function replaceText(editor, text) {
  const before = editor.value;
  if (before === text) return true;
  const active = document.activeElement;
  const focused = active === editor;
  let done = false;
  if (!editor.readOnly && (focused || mayBorrowFocus(active))) {
    if (!focused) editor.focus({ preventScroll: true });
    if (document.activeElement === editor) {
      const span = changedSpan(before, text);
      editor.setSelectionRange(span.start, span.end);
      done = document.execCommand(span.text ? 'insertText' : 'delete', false, span.text) && editor.value === text;
    }
    if (!focused && active && active !== document.body && active.isConnected) active.focus({ preventScroll: true });
    else if (!focused && document.activeElement === editor) editor.blur();
  }
  if (!done) editor.value = text;
  return done;
}

export class EditorTools {
  // `onEdited`: the text was changed by a tool, as typing would have changed it.
  constructor({ editor, onEdited }) {
    this.editor = editor;
    this.onEdited = onEdited;
  }

  async copyToClipboard() {
    const text = this.editor.value;
    if (!text.trim()) {
      showToast('Nothing to copy', 'warning');
      return;
    }
    try {
      await navigator.clipboard.writeText(text);
      showToast('Copied!', 'success');
    } catch (e) {
      showToast('Copy failed', 'danger');
    }
  }

  deleteParagraphAtCursor() {
    const ed = this.editor;
    if (!ed.value.trim()) {
      showToast('No content to delete', 'warning');
      return;
    }
    if (ed.readOnly) return;
    const r = deleteParagraph(ed.value, ed.selectionStart);
    ed.focus();
    // An editing command fires the editor's own input event; setting the value does not.
    if (!replaceText(ed, r.text)) this.onEdited();
    ed.setSelectionRange(r.cursor, r.cursor);
    showToast('Paragraph deleted', 'info');
  }

  downloadContent() {
    const blob = new Blob([this.editor.value], { type: 'text/markdown' });
    const a = el('a');
    a.href = URL.createObjectURL(blob);
    a.download = 'content.md';
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 1000);
  }
}
