// The demo site's page. Every button is one call of the page globals that the
// shell gives the real site (tolmlauncher, tolmapp, tolmnotify), and every call
// is listed with its state and answer. With the tour on (scripts/run --demo
// without a display), the page presses its own buttons in order and asks its
// server for a screenshot after each step.
(() => {
  'use strict';

  const $ = (id) => document.getElementById(id);
  const PHASES = {
    'no-dir': 'папка не выбрана',
    ready: 'готов',
    checking: 'проверка или запуск',
    playing: 'в игре',
    error: 'ошибка',
  };
  // The settings the site lets a player change.
  const EDITABLE = new Set(['width', 'height', 'bit', 'texture', 'audio', 'ocean', 'heightfield',
    'object', 'sky', 'character', 'tree', 'shadowmap', 'glarerender', 'treenormalmap',
    'waterreflection', 'windowmode', 'vsync', 'gpuskinning']);
  // What the play flow writes before the client starts.
  const PATCHED = new Set(['channelserverip', 'channelserverport', 'videocard']);

  let config = null;
  let snapshot = null;
  let callCount = 0;
  let pollCount = 0;
  let checkRunning = false;
  let lastProgressAt = 0;
  let progressWaiters = [];

  const errorText = (error) =>
    typeof error === 'string' ? error : (error && error.message) || String(error);

  const shortJson = (value) => (value === undefined ? 'нет ответа' : JSON.stringify(value));

  const briefSnapshot = (value) =>
    `phase: ${value.phase}, paused: ${value.paused}, error: ${value.error === null ? 'null' : `"${value.error}"`}`;

  const isSnapshot = (value) =>
    value !== null && typeof value === 'object' && 'clientKey' in value && 'phase' in value;

  // ---- calls and their states

  function track(label, run) {
    const number = ++callCount;
    const row = document.createElement('tr');
    const cells = [String(number), label, 'ожидание', ''].map((text) => {
      const cell = document.createElement('td');
      cell.textContent = text;
      cell.title = text;
      row.append(cell);
      return cell;
    });
    const answer = (text, full = text) => {
      cells[3].textContent = text;
      cells[3].title = full;
    };
    cells[2].className = 'pending';
    $('calls').prepend(row);
    while ($('calls').children.length > 60) $('calls').lastChild.remove();

    let promise;
    try {
      promise = Promise.resolve(run());
    } catch (error) {
      promise = Promise.reject(error);
    }
    return promise.then(
      (value) => {
        cells[2].textContent = 'готово';
        cells[2].className = 'done';
        // A snapshot in brief; the whole answer shows on hover.
        answer(isSnapshot(value) ? briefSnapshot(value) : shortJson(value), shortJson(value));
        if (isSnapshot(value)) showSnapshot(value);
        poll();
        return value;
      },
      (error) => {
        cells[2].textContent = 'ошибка';
        cells[2].className = 'failed';
        answer(errorText(error));
        poll();
        throw error;
      });
  }

  function showSnapshot(value) {
    snapshot = value;
    $('phase').textContent = `${PHASES[value.phase] || value.phase} (${value.phase})`;
    $('game-dir').textContent = value.gameDir || '—';
    $('paused').textContent = value.paused ? 'да' : 'нет';
    $('error').textContent = value.error || '—';
    $('error').className = value.error ? 'error-text' : '';
    const hasDir = Boolean(value.gameDir);
    const checking = value.phase === 'checking' || checkRunning;
    $('check').disabled = !hasDir || checking;
    $('check-full').disabled = !hasDir || checking;
    $('pause').disabled = !checking || value.paused;
    $('resume').disabled = !value.paused;
    $('cancel').disabled = !checking;
    $('play').disabled = !hasDir || checking;
    $('load-settings').disabled = !hasDir;
    $('save-settings').disabled = !hasDir;
  }

  async function poll() {
    try {
      const value = await tolmlauncher.getState(config.clientKey);
      pollCount += 1;
      $('poll').textContent = `getState("${config.clientKey}") × ${pollCount}: ${shortJson(value)}`;
      showSnapshot(value);
    } catch (error) {
      $('poll').textContent = `getState: ошибка: ${errorText(error)}`;
    }
  }

  // ---- folder

  function setDir() {
    const dir = $('dir').value;
    return track(`tolmlauncher.setGameDir("${config.clientKey}", "${dir}", clientUrl)`,
      () => tolmlauncher.setGameDir(config.clientKey, dir, config.clientUrl)).catch(() => null);
  }

  async function pickDir() {
    const value = await track(`tolmlauncher.pickGameDir("${config.clientKey}", clientUrl)`,
      () => tolmlauncher.pickGameDir(config.clientKey, config.clientUrl)).catch(() => undefined);
    if (value === null) $('error').textContent = 'Выбор папки отменён';
    else if (value) $('dir').value = value.gameDir;
  }

  // ---- file check

  function showProgress(message) {
    lastProgressAt = Date.now();
    const percent = typeof message.percent === 'number' ? message.percent : null;
    if (percent !== null) {
      $('bar-fill').style.width = `${Math.max(0, Math.min(100, percent))}%`;
      $('bar-percent').textContent = `${Math.floor(percent)} %`;
    }
    $('progress-text').textContent = message.text;
    $('progress-text').className = 'progress-text';
    if (message.detail) {
      // "{done} / {total} · {speed} · осталось {hh:mm:ss}", or the reason in
      // place of the time left while nothing arrives ("пауза", "ожидание данных",
      // "ожидание сервера").
      const [size, speed, remaining] = message.detail.split(' · ');
      $('size').textContent = size || '—';
      $('speed').textContent = speed || '—';
      $('remaining').textContent = (remaining || '—').replace(/^осталось\s+/, '');
    }
    const waiting = progressWaiters;
    progressWaiters = [];
    for (const waiter of waiting) {
      if (!waiter(message)) progressWaiters.push(waiter);
    }
  }

  const clearFigures = () => {
    for (const id of ['size', 'speed', 'remaining']) $(id).textContent = '—';
  };

  function resetProgress(text) {
    $('bar-fill').style.width = '0';
    $('bar-percent').textContent = '0 %';
    $('progress-text').textContent = text;
    $('progress-text').className = 'progress-text';
    clearFigures();
  }

  async function check(full) {
    resetProgress(full ? 'Полная проверка…' : 'Проверка…');
    let last = null;
    const onProgress = (message) => {
      last = message;
      showProgress(message);
    };
    checkRunning = true;
    if (snapshot) showSnapshot(snapshot);
    setTimeout(poll, 300);
    try {
      await track(`tolmlauncher.checkFiles("${config.clientKey}", clientUrl, ${full}, onProgress)`,
        () => tolmlauncher.checkFiles(config.clientKey, config.clientUrl, full, onProgress));
      const finished = last && last.percent === 100;
      // The last size message may have been thinned out by the progress throttle.
      const total = $('size').textContent.split(' / ')[1];
      if (finished && total) {
        $('size').textContent = `${total} / ${total}`;
        $('remaining').textContent = '00:00:00';
      }
      // A stopped check has no speed or time left any more.
      if (!finished) clearFigures();
      $('progress-text').textContent = finished
        ? last.text
        : `Проверка остановлена${last ? ` на «${last.text}»` : ''}`;
      $('progress-text').className = finished ? 'progress-text ok-text' : 'progress-text';
      return finished;
    } catch (error) {
      clearFigures();
      $('progress-text').textContent = errorText(error);
      $('progress-text').className = 'progress-text error-text';
      return false;
    } finally {
      checkRunning = false;
      progressWaiters.forEach((waiter) => waiter(null));
      progressWaiters = [];
      await poll();
    }
  }

  const setPaused = (paused) =>
    track(`tolmlauncher.setPaused("${config.clientKey}", ${paused})`,
      () => tolmlauncher.setPaused(config.clientKey, paused)).catch(() => null);

  // A check stops when its client's folder is set again.
  function cancel() {
    const dir = snapshot && snapshot.gameDir;
    return track(`tolmlauncher.setGameDir("${config.clientKey}", та же папка) — отмена`,
      () => tolmlauncher.setGameDir(config.clientKey, dir, config.clientUrl)).catch(() => null);
  }

  // ---- play

  async function play() {
    $('play-text').textContent = 'Запуск…';
    $('play-text').className = 'progress-text';
    const onProgress = (message) => {
      const percent = typeof message.percent === 'number' ? ` (${Math.floor(message.percent)} %)` : '';
      $('play-text').textContent = message.text + percent;
    };
    try {
      const value = await track(
        `tolmlauncher.play("${config.clientKey}", ticket, clientUrl, configsUrl, onProgress, "${config.serverName}")`,
        () => tolmlauncher.play(config.clientKey, config.ticket, config.clientUrl, config.configsUrl,
          onProgress, config.serverName));
      $('play-text').textContent = `Клиент запущен. Состояние: ${PHASES[value.phase] || value.phase}`;
      $('play-text').className = 'progress-text ok-text';
      return true;
    } catch (error) {
      $('play-text').textContent = `Игра не запущена: ${errorText(error)}`;
      $('play-text').className = 'progress-text error-text';
      return false;
    }
  }

  // ---- settings

  async function loadSettings() {
    let value;
    try {
      value = await track(`tolmlauncher.getSettings("${config.clientKey}")`,
        () => tolmlauncher.getSettings(config.clientKey));
    } catch (error) {
      return false;
    }
    const grid = $('settings');
    grid.replaceChildren();
    for (const [key, setting] of Object.entries(value.values)) {
      const name = document.createElement('span');
      name.textContent = key;
      let shown;
      if (EDITABLE.has(key)) {
        shown = document.createElement('input');
        shown.type = 'text';
        shown.value = setting;
        shown.dataset.key = key;
      } else {
        shown = document.createElement('b');
        shown.textContent = setting;
      }
      if (PATCHED.has(key)) {
        name.className = 'changed';
        shown.classList.add('changed');
      }
      grid.append(name, shown);
    }
    return true;
  }

  async function saveSettings() {
    const values = {};
    for (const input of $('settings').querySelectorAll('input[data-key]')) {
      values[input.dataset.key] = input.value;
    }
    await track(`tolmlauncher.saveSettings("${config.clientKey}", ${Object.keys(values).length} ключей)`,
      () => tolmlauncher.saveSettings(config.clientKey, values)).catch(() => null);
    return loadSettings();
  }

  // ---- notification

  function notify() {
    const title = $('note-title').value;
    const body = $('note-body').value;
    return track(`tolmnotify("${title}", "${body}", {id: 7, sound: "message"})`, () => {
      tolmnotify(title, body, { id: 7, sound: 'message', payload: { from: 'демо' } });
      return undefined;
    });
  }

  // ---- the scripted tour

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const painted = () => new Promise((resolve) =>
    requestAnimationFrame(() => requestAnimationFrame(() => resolve())));

  async function report(kind, params) {
    try {
      const response = await fetch(`/tour/${kind}?${new URLSearchParams(params)}`);
      return await response.json();
    } catch (error) {
      return null;
    }
  }
  const say = (text) => report('log', { text });
  async function shot(name) {
    await poll();
    await painted();
    await report('shot', { name });
  }

  // Shows the button as pressed and runs its action.
  function press(id, action) {
    const button = $(id);
    button.classList.add('pressed');
    setTimeout(() => button.classList.remove('pressed'), 1500);
    return action();
  }

  // The next progress message of the running check that `wanted` accepts;
  // null when the check ends first or nothing comes within the time-out.
  function nextProgress(wanted, timeoutMs = 120000) {
    return new Promise((resolve) => {
      const timer = setTimeout(() => resolve(null), timeoutMs);
      progressWaiters.push((message) => {
        if (message !== null && !wanted(message)) return false;
        clearTimeout(timer);
        resolve(message);
        return true;
      });
    });
  }

  // Resolves once no progress message has come for `ms`.
  async function quiet(ms) {
    while (Date.now() - lastProgressAt < ms) await sleep(100);
  }

  async function waitForPhase(phases, timeoutMs) {
    const end = Date.now() + timeoutMs;
    while (Date.now() < end) {
      await poll();
      if (snapshot && phases.includes(snapshot.phase)) return true;
      await sleep(500);
    }
    return false;
  }

  async function tour() {
    const steps = [];
    try {
      await say('выбор папки игры через текстовое поле');
      $('dir').value = config.gameDir;
      await press('set-dir', setDir);
      steps.push(snapshot && snapshot.gameDir ? 'папка выбрана' : 'папка не принята');
      await shot('1-folder-chosen');

      await say('проверка файлов');
      const checking = press('check', () => check(false));
      const downloading =
        await nextProgress((message) => Boolean(message.detail) && message.percent >= 60);
      await shot('2-check-in-progress');
      if (downloading) {
        await say('пауза');
        await press('pause', () => setPaused(true));
        await quiet(1500);
        await shot('3-paused');
        steps.push(`на паузе осталось: ${$('remaining').textContent}`);
        await say('продолжение, затем отмена');
        await press('resume', () => setPaused(false));
        await nextProgress((message) => Boolean(message.detail), 30000);
        await press('cancel', cancel);
      }
      await checking;
      await shot('4-cancelled');
      if (downloading) {
        const figures = ['size', 'speed', 'remaining'].map((id) => $(id).textContent);
        steps.push(`после отмены: ${figures.join(' ')}`);
      }

      await say('полная проверка');
      const finished = await press('check-full', () => check(true));
      steps.push(finished ? 'проверка завершена' : 'проверка не завершена');
      await shot('5-check-finished');

      await say('запуск игры');
      const started = await press('play', play);
      steps.push(started ? 'клиент запущен' : `игра: ${$('play-text').textContent}`);
      await shot('6-play');
      if (started) {
        await waitForPhase(['playing', 'error'], 30000);
        await shot('7-client-running');
      }

      await say('настройки Tolm.cfg');
      await press('load-settings', loadSettings);
      await shot('8-settings');

      await say('уведомление');
      await press('notify', notify);
      await sleep(1500);  // the notification service draws its bubble on its own
      await shot('9-notification');

      await report('done', { ok: finished ? '1' : '0', text: steps.join('; ') });
    } catch (error) {
      await report('done', { ok: '0', text: `${steps.join('; ')}; сбой: ${errorText(error)}` });
    }
  }

  // ---- start

  async function start() {
    config = await (await fetch('/demo/config.json')).json();
    $('dir').value = config.gameDir;
    $('server-name').textContent = `Сервер: ${config.serverName}`;
    $('tour-banner').hidden = !config.tour;
    if (typeof tolmlauncher === 'undefined') {
      $('phase').textContent = 'страница открыта не в лаунчере: глобалов tolmlauncher нет';
      return;
    }

    $('set-dir').addEventListener('click', setDir);
    $('pick-dir').addEventListener('click', pickDir);
    $('check').addEventListener('click', () => check(false));
    $('check-full').addEventListener('click', () => check(true));
    $('pause').addEventListener('click', () => setPaused(true));
    $('resume').addEventListener('click', () => setPaused(false));
    $('cancel').addEventListener('click', cancel);
    $('play').addEventListener('click', play);
    $('load-settings').addEventListener('click', loadSettings);
    $('save-settings').addEventListener('click', saveSettings);
    $('notify').addEventListener('click', notify);
    window.addEventListener('tolm:notification-open', (event) => {
      $('note-text').textContent = `Открыто уведомление: ${shortJson(event.detail)}`;
    });

    await poll();
    await track('tolmapp.getAutostart()', () => tolmapp.getAutostart()).catch(() => null);
    await track('tolmapp.hideSplash()', () => tolmapp.hideSplash()).catch(() => null);
    fetch('/demo/shown').catch(() => null);
    setInterval(poll, 1000);
    if (config.tour) tour();
  }

  start();
})();
