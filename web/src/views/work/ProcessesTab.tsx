import type { WorkTabProps } from "./types";

export default function ProcessesTab(_props: WorkTabProps) {
  return null;
}
