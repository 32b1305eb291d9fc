import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "../styles/index.css";
import { App } from "./App";
import { sessionIdFromQuery } from "./mode";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App session={sessionIdFromQuery(window.location.search)} />
  </StrictMode>,
);
