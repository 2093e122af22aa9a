// The page global's `notification` member: desktop notifications, the list
// of those on screen, and the listeners of their clicks.
(() => {
  'use strict';
  const global = window.__TOLM__;
  if (!global || !global.core || Object.prototype.hasOwnProperty.call(global, 'notification')) {
    return;
  }
  const { core } = global;
  const invoke = (command, args = {}) => core.invoke(`plugin:notification|${command}`, args);

  // A notification given as its title alone.
  const optionsOf = (options) => (typeof options === 'string' ? { title: options } : options);
  const idOf = (entry) => (typeof entry === 'number' ? entry : entry.id);

  async function listen(eventName, handler) {
    const channel = new core.Channel((message) => handler(message.payload), true);
    let id;
    try {
      id = await invoke('register_listener', { event: eventName, handler: channel });
    } catch (error) {
      channel.close();
      throw error;
    }
    return () => {
      channel.close();
      return invoke('remove_listener', { event: eventName, id });
    };
  }

  Object.defineProperty(global, 'notification', {
    enumerable: true,
    value: Object.freeze({
      isPermissionGranted: () => invoke('is_permission_granted'),
      requestPermission: () => invoke('request_permission'),
      checkPermissions: () => invoke('check_permissions'),
      permissionState: () => invoke('permission_state'),
      sendNotification: (options) => invoke('notify', { options: optionsOf(options) }),
      // Answers the notification's id.
      show: (options) => invoke('show', { options: optionsOf(options) }),
      batch: (list) => invoke('batch', { notifications: list.map(optionsOf) }),
      registerActionTypes: (types) => invoke('register_action_types', { types }),
      pending: () => invoke('get_pending'),
      cancel: (ids) => invoke('cancel', { notifications: ids }),
      cancelAll: async () =>
        invoke('cancel', { notifications: (await invoke('get_pending')).map(idOf) }),
      active: () => invoke('get_active'),
      removeActive: (list) => invoke('remove_active', { notifications: list.map(idOf) }),
      removeAllActive: async () =>
        invoke('remove_active', { notifications: (await invoke('get_active')).map(idOf) }),
      createChannel: (channel) => invoke('create_channel', { channel }),
      removeChannel: (id) => invoke('delete_channel', { id }),
      channels: () => invoke('list_channels'),
      onAction: (handler) => listen('actionPerformed', handler),
      onNotificationReceived: (handler) => listen('notification', handler),
    }),
  });
})();
