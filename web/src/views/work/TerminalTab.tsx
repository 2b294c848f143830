import type { WorkTabProps } from "./types";

export default function TerminalTab(_props: WorkTabProps) {
  return null;
}
