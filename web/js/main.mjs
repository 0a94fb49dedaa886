// Start-up of the page, in the order the views depend on: listeners first, then the key reveal (before any
// keyed request is built), then each view and its polls.

function startDashboard() {
  wireFrame();
  gwKeyReady = fetchGatewayKey();
  wireGatewayView();
  wireLocalModels();
  initLocalCatalogs();
  refreshGatewayStatus();
  setInterval(refreshGatewayStatus, 5000);
  renderGwPanel();
  gwKeyReady.then(renderGwPanel);
  wireVadud1();
}

startDashboard();
