// The header's tools that work on the editor's text: copy, delete the paragraph at the cursor,
// and download it as a file.
import { deleteParagraph } from './helpers.js';
import { el, showToast } from './ui.js';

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
    ed.value = r.text;
    ed.setSelectionRange(r.cursor, r.cursor);
    ed.focus();
    this.onEdited();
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
