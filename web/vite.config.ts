/// <reference types="vitest" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The server embeds whatever this writes; the API and the live streams are
// proxied to a running server during `vite dev`.
const backend = process.env.ORVANTA_BACKEND ?? "http://127.0.0.1:3000";

export default defineConfig({
  plugins: [react()],
  build: {
    target: "es2022",
    sourcemap: false,
    chunkSizeWarningLimit: 250,
  },
  server: {
    proxy: { "/api": { target: backend, ws: true } },
  },
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
  },
});
