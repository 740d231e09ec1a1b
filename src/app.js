// First page: shows that the page reaches the back end.
'use strict';

const shell = window.vmdShell;
const invoke = shell.core.invoke;
const listen = shell.event.listen;

document.addEventListener('DOMContentLoaded', async () => {
  const status = document.getElementById('status');
  try {
    const reply = await invoke('auth_get_state', {});
    status.textContent = 'Back end answered: ' + JSON.stringify(reply);
  } catch (err) {
    status.textContent = 'Back end answered: ' + err;
  }
  listen('download-progress', () => {});
});
