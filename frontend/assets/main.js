// The page is only ever served by the native shell from its embedded assets, so reaching this
// script means the native side is up.
const status = document.getElementById("status");
const routed = location.pathname !== "/" ? ` (${location.pathname})` : "";
status.textContent = `The native side is running${routed}.`;
document.title = document.getElementById("app-name").textContent;
