import { jsx as _jsx } from "react/jsx-runtime";
export default function TaskPage({ taskId }) {
    return _jsx("p", { children: taskId });
}
