// Shows the device's status from the portal API, refreshed every few seconds.
"use strict";

async function refresh() {
  const out = document.getElementById("status");
  try {
    const res = await fetch("/api/portal/status", { cache: "no-store" });
    const doc = await res.json();
    if (doc.business && doc.business.businessName) {
      document.getElementById("business").textContent = doc.business.businessName;
    }
    out.textContent = JSON.stringify(doc, null, 2);
  } catch (err) {
    out.textContent = "The router did not answer: " + err;
  }
}

refresh();
setInterval(refresh, 5000);
