export default function TaskPage({ taskId }: { taskId: string }) {
  return <p>{taskId}</p>;
}
