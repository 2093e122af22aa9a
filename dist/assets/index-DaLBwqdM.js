// Splash page: waits for the site to dismiss the splash, shows an error with a
// retry button when it does not within the timeout.
const status = document.getElementById("status");
const retryButton = document.getElementById("retry");
const WAIT_TIMEOUT_MS = Number.isSafeInteger(window.__TOLM_SPLASH_WAIT_MS__)
  ? window.__TOLM_SPLASH_WAIT_MS__
  : 60000;
let pendingTimer = null;

function stopWaiting() {
  if (pendingTimer !== null) {
    clearTimeout(pendingTimer);
    pendingTimer = null;
  }
}

function showError(text) {
  stopWaiting();
  status.textContent = text;
  // Steady text; the dots after it keep cycling.
  status.style.animation = "none";
  status.style.opacity = "1";
  retryButton.hidden = false;
}

function startWaiting() {
  stopWaiting();
  retryButton.hidden = true;
  status.style.removeProperty("animation");
  status.style.removeProperty("opacity");
  status.textContent = "Загрузка приложения…";
  pendingTimer = setTimeout(() => {
    pendingTimer = null;
    showError("Не удалось дождаться загрузки приложения. Попробуйте ещё раз.");
  }, WAIT_TIMEOUT_MS);
}

async function retry() {
  // The shell's init script defines tolmapp; without it nothing can be asked.
  if (typeof tolmapp === "undefined" || !tolmapp) {
    showError("Оболочка недоступна. Перезапустите приложение.");
    return;
  }
  startWaiting();
  try {
    await tolmapp.retry();
  } catch {
    showError("Не удалось перезагрузить приложение. Попробуйте ещё раз.");
  }
}

window.addEventListener("tolm:splash-reset", startWaiting);
window.addEventListener("tolm:splash-hidden", stopWaiting);
// The site could not be reached at all: no point in waiting the whole minute.
window.addEventListener("tolm:splash-failed", () => {
  if (pendingTimer !== null) {
    showError("Не удалось дождаться загрузки приложения. Попробуйте ещё раз.");
  }
});
retryButton.addEventListener("click", retry);
startWaiting();
// The shell may have said so before this script ran: the document can be
// reported loaded while its module is still to run.
if (window.__TOLM_SPLASH_FAILED__ === true) {
  showError("Не удалось дождаться загрузки приложения. Попробуйте ещё раз.");
}
