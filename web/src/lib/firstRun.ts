import type { Config } from "../api/types";

/** The first-run step the configuration flags still ask for, in the order they are asked. */
export function firstRunStep(config: Config): "disclaimer" | "onboarding" | "telemetry" | null {
  if (!config.disclaimer_acknowledged) return "disclaimer";
  if (!config.onboarding_acknowledged) return "onboarding";
  if (!config.telemetry_acknowledged) return "telemetry";
  return null;
}
