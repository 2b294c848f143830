import type { WorkTabProps } from "./types";

export default function DiffTab(_props: WorkTabProps) {
  return null;
}
