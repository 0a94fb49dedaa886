// Start-up of the page, in the order the views depend on: listeners first, then the key reveal (before any
// keyed request is built), then each view and its polls.

function startDashboard() {
  wireFrame();
  gwKeyReady = fetchGatewayKey();
  renderSettingsView();
  wireOverview();
  wireSessions();
  wireHelp();
  wireGatewayView();
  wireLocalModels();
  // The notable events name models by their catalog names once the catalogs are in.
  initLocalCatalogs().then(renderNotableEvents);
  startPoll(refreshGatewayStatus, 5000);
  renderGwPanel();
  gwKeyReady.then(renderGwPanel);
  wireSettings();
  wireStorage();
  wireUpdateBanner();
  loadUpdateStatus();
  loadOrphanAlerts().then(() => startPoll(loadPatchAlerts, 5000));
  startPoll(loadUpdateStatus, 30000, { immediate: false });
  pollInstallStatus();
  wireLiveLog();
  logsPoll = startPoll(refreshLogs, 5000);
  startPoll(refreshCompactionCacheStats, 5000);
  startPoll(refreshOverviewDiskUsage, 30000);
  startPoll(refreshThroughput, 5000);
  ctxMeter.poll = startPoll(refreshCtxMeter, 5000);
  startPoll(refreshSystemResources, 5000);
  startPoll(refreshVisionEvents, 5000);
  wireVadud1();
}

startDashboard();
